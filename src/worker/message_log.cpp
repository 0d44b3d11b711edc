/*
 * Turns outside values into log text, in full or with personal data left out as the caller's flag
 * says. Either way, outside text passes through for_log before it is returned.
 */
#include "worker/message_log.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "platform/core/text.hpp"
#include "platform/json/json.hpp"
#include "structs/structs.hpp"

namespace worker {
namespace {

constexpr size_t kDigestBytesShown = 8;

std::string nik_digest(std::string_view nik) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failed hash yields a fixed word, so the log line is still written and the Nik never stands
  // in for its digest.
  if (EVP_Digest(nik.data(), nik.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "unavailable";
  std::string hex;
  // Two digits per byte keep leading zeros: byte 10 gives "0a", so 8 bytes always make 16 digits.
  for (size_t i = 0; i < kDigestBytesShown && i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace

std::string received_message_line(std::string_view body, bool personal_data) {
  if (personal_data) return "Received a message: " + platform::text::for_log(body);
  const std::string nik = platform::json::read<structs::GetKonsumen>(body).Konsumen.Nik;
  if (nik.empty()) return fmt::format("Received a message: {} bytes, no Nik", body.size());
  return fmt::format("Received a message: {} bytes, Nik digest {}", body.size(), nik_digest(nik));
}

std::string outside_text_for_log(std::string_view text, bool personal_data) {
  if (personal_data) return platform::text::for_log(text);
  // Masking comes first, while the addresses are still whole.
  return platform::text::for_log(platform::text::mask_email_addresses(text));
}

}  // namespace worker
