// Random texts: candidate ids and the agent's username fragments and passwords.
#pragma once

#include <string>
#include <string_view>

namespace ice {

inline constexpr std::string_view kRunesCandidateIdFoundation =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/+";
inline constexpr std::string_view kRunesAlpha = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

inline constexpr size_t kLenUfrag = 16;
inline constexpr size_t kLenPwd = 32;

// n characters, each drawn uniformly from the alphabet with the system's secure source.
std::string random_string_from_alphabet(size_t n, std::string_view alphabet);
// "candidate:" followed by 32 characters of the candidate-id alphabet.
std::string generate_cand_id();
std::string generate_ufrag();
std::string generate_pwd();

}  // namespace ice
