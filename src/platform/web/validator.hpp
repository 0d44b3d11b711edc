// The request validator: rules applied to fields under a key, failures kept in the order the rules
// ran. Required ("Can not be empty") also asks that the value fits the column it is stored in, so
// that nothing passes which the database would refuse or cut: a text passes when it is not empty
// after removing Unicode white space from both ends, holds no U+0000 (a text column cannot, and
// the database's client would cut the text there) and has at most the characters given; an integer
// when it is not 0 and fits the 32 bits of an integer column. Email: the whole text is one address
// of the form local@label.label ("Must be a valid email address"), matched in time linear in the
// text's length. Never fails itself; one validator per check, on one thread; the rules' pattern is
// shared and safe for any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::web {

class Validator {
 public:
  struct Failure {
    std::string key;
    std::string message;
  };

  static constexpr size_t kAnyLength = SIZE_MAX;

  // `max_characters` counts Unicode characters (a byte that is not UTF-8 counts as one).
  void required(std::string_view key, std::string_view text, size_t max_characters = kAnyLength);
  void required(std::string_view key, int64_t number);
  void email(std::string_view key, std::string_view text);

  const std::vector<Failure>& failures() const { return failures_; }
  // Empty when every rule passed, else the first failure's key, one blank and its message.
  std::string check_text() const;

 private:
  std::vector<Failure> failures_;
};

// The text without Unicode white space (the White_Space property) at either end. Bytes that are
// not valid UTF-8 are never white space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace platform::web
