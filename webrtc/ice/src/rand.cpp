/*
 * Builds random texts by drawing characters from fixed alphabets: candidate ids, 16-letter
 * username fragments and 32-letter passwords.
 */
#include "ice/src/rand.hpp"

#include "util/src/rand.hpp"

namespace ice {

std::string random_string_from_alphabet(size_t n, std::string_view alphabet) {
  return util::random_string(n, alphabet);
}

// The prefix is added after drawing, so the result is always 42 characters long.
std::string generate_cand_id() { return "candidate:" + random_string_from_alphabet(32, kRunesCandidateIdFoundation); }
std::string generate_ufrag() { return random_string_from_alphabet(kLenUfrag, kRunesAlpha); }
std::string generate_pwd() { return random_string_from_alphabet(kLenPwd, kRunesAlpha); }

}  // namespace ice
