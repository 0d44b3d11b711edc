// The consumer endpoints. The two reads go to table "konsumens" on the database alias "default":
// the rows (an array, also for one row), null when there are none, and 500 "Error" when the
// database fails. The two writes never touch the database: a body that passes AllKonsumensCheck
// leaves as queue messages (publishers.hpp), answered 200 with the success text or 500 "Error"
// when a publish failed; a body that fails the check gets the check text with status 200 and
// nothing is published. Handlers are coroutines on the io threads (the database and broker calls
// inside still block for now); each request has its own instance.
#pragma once

#include <cstddef>
#include <string>

#include "platform/web/web.hpp"
#include "structs/structs.hpp"

namespace controllers {

namespace net = boost::asio;

class KonsumensController : public platform::web::Controller {
 public:
  net::awaitable<void> GetAllKonsumens();
  net::awaitable<void> GetKonsumensById();
  // Publishes the body on "createKonsumens" and on "sendEmailToKonsumens", the second also when
  // the first failed.
  net::awaitable<void> CreateKonsumens();
  // Publishes a Konsumens built from ":id" and the body on "updateKonsumens"; the success text
  // ends in the ":id" text as it came.
  net::awaitable<void> UpdateKonsumens();
};

// The longest Nik taken; today's are 16 digits. A longer one fails as an empty one does.
inline constexpr size_t kNikMaxCharacters = 64;

// Empty when the body holds a whole consumer, else "<key> <message>" for the first failing rule,
// in the order Nik (at most kNikMaxCharacters), Full_name, Legal_name, Email (required, then
// address form), Place_birth, Date_birth (any non-blank text), Salary (not 0, 32 bits),
// Foto_ktp, Foto_selfie. A text holding U+0000 fails as an empty one does.
std::string AllKonsumensCheck(const platform::web::Controller& controller);
// The same rules over a consumer already read.
std::string KonsumenCheck(const structs::GetKonsumen& request);

}  // namespace controllers
