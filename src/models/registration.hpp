// Registers the three row records with the ORM, in the order synchronisation visits their
// tables: konsumens, transaksis, transaksi_details. Call once, first thing at start-up, before
// anything synchronises; returns the ORM's error for a registration it refused.
#pragma once

#include "platform/core/result.hpp"

namespace models {

platform::Status register_models();

}  // namespace models
