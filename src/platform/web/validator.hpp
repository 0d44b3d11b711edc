// The request validator: rules applied to fields under a key, failures kept in the order the rules
// ran. Required: a text passes when it is not empty after removing Unicode white space from both
// ends, an integer when it is not 0 ("Can not be empty"). Email: the whole text is one address of
// the form local@label.label ("Must be a valid email address"), matched in time linear in the
// text's length. Never fails itself; one validator per check, on one thread; the rules' pattern is
// shared and safe for any number of threads.
#pragma once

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

  void required(std::string_view key, std::string_view text);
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
