// The STUN layer in one include: message, attributes, integrity and fingerprint, errors.
#pragma once

#include "stun/src/attributes.hpp"
#include "stun/src/error.hpp"
#include "stun/src/integrity.hpp"
#include "stun/src/message.hpp"
