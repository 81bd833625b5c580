// Byte strings written as hex in test tables: "7E 04 00 04 FB FF".
#ifndef CARDLINK_TESTS_UNIT_TEST_BYTES_H
#define CARDLINK_TESTS_UNIT_TEST_BYTES_H

#include <cstdint>
#include <string>
#include <vector>

inline std::vector<uint8_t> Bytes(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      i++;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

#endif
