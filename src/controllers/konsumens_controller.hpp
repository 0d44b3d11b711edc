// The consumer endpoints. The two reads go to table "konsumens" of the services' database:
// the rows (an array, also for one row), null when there are none, and 500 "Error" when the
// database fails. The two writes leave as queue messages (publishers.hpp): a body that passes
// AllKonsumensCheck is answered 200 with the success text or 500 "Error" when a publish failed; a
// body that fails the check gets the check text with status 200 and nothing is published. With
// the records writer on (Services::records_writer), a creation is first looked up by its Nik: a Nik
// already stored answers 409 "Nik already registered" and publishes nothing; otherwise only the
// creation is published, and the writer asks for the welcome mail once it has stored the row.
// Handlers are coroutines on the io threads; each request has its own instance, made from the
// services its route is bound to.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "controllers/services.hpp"
#include "platform/web/web.hpp"
#include "structs/structs.hpp"

namespace controllers {

namespace net = boost::asio;

class KonsumensController : public platform::web::Controller {
 public:
  explicit KonsumensController(const Services& services) : services_(services) {}

  net::awaitable<void> GetAllKonsumens();
  net::awaitable<void> GetKonsumensById();
  // Publishes the body on "createKonsumens" and on "sendEmailToKonsumens", the second also when
  // the first failed; with the records writer on, only on "createKonsumens", after the look-up.
  net::awaitable<void> CreateKonsumens();
  // Publishes a Konsumens built from ":id" and the body on "updateKonsumens"; the success text
  // ends in the ":id" text as it came.
  net::awaitable<void> UpdateKonsumens();

 private:
  const Services& services_;
};

// The longest Nik taken; today's are 16 digits. A longer one fails as an empty one does.
inline constexpr size_t kNikMaxCharacters = 64;

// The consumer rows with the Nik given as its one argument: at most one once the records writer
// has made its unique index over the non-empty Niks, which the second condition lets the query
// use.
inline constexpr std::string_view kKonsumenByNikQuery = "SELECT * FROM konsumens WHERE nik = ? AND nik <> ''";

// Empty when the body holds a whole consumer, else "<key> <message>" for the first failing rule,
// in the order Nik (at most kNikMaxCharacters), Full_name, Legal_name, Email (required, then
// address form), Place_birth, Date_birth (any non-blank text), Salary (not 0, 32 bits),
// Foto_ktp, Foto_selfie. A text holding U+0000 fails as an empty one does.
std::string AllKonsumensCheck(const platform::web::Controller& controller);
// The same rules over a consumer already read.
std::string KonsumenCheck(const structs::GetKonsumen& request);

}  // namespace controllers
