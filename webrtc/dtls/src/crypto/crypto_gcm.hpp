// AES-128-GCM record protection.
#pragma once
#include "dtls/src/crypto/crypto_aead.hpp"
