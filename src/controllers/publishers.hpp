// The consumer event publishers: a consumer creation on "createKonsumens", a welcome-mail request
// on "sendEmailToKonsumens" and a consumer update on "updateKonsumens".
//
// Each call is self-contained: it opens a broker connection of its own (setting BROKER_URL,
// default the local broker), opens a channel, declares its queue (not durable, not exclusive, not
// auto-deleted), puts the channel in confirm mode, publishes one message on the default exchange
// with the queue's name as routing key and content type "text/plain" as its only property, and
// closes the channel, then the connection. The create and e-mail bodies are the request body byte
// for byte; the update body is the compact JSON of a `Konsumens` built from the body and ":id".
//
// Returns "success" once the broker has confirmed the message within 5 seconds of the publish,
// and "Error" for every failure (no broker, a refused declaration, a nack, a closed channel, no
// confirmation in time); the cause is not logged. A success writes " [x] Sent send data" on the
// standard logger. Any thread may call these at the same time; they share no broker state.
#pragma once

#include <string>
#include <string_view>

#include "platform/web/web.hpp"

namespace controllers {

inline constexpr std::string_view kCreateKonsumensQueue = "createKonsumens";
inline constexpr std::string_view kEmailKonsumensQueue = "sendEmailToKonsumens";
inline constexpr std::string_view kUpdateKonsumensQueue = "updateKonsumens";

// Only the request's raw body and, for the update, its ":id" parameter are read.
std::string CreateKonsumensMessage(const platform::web::Controller& controller);
std::string EmailKonsumensMessage(const platform::web::Controller& controller);
std::string UpdateKonsumensMessage(const platform::web::Controller& controller);

}  // namespace controllers
