// AES-128-CCM record protection (16-byte and 8-byte tags).
#pragma once
#include "dtls/src/crypto/crypto_aead.hpp"
