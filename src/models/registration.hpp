// Registers the three row records with the ORM, in the order synchronisation visits their
// tables: konsumens, transaksis, transaksi_details. Call once, first thing at start-up, before
// anything synchronises; returns the ORM's error for a registration it refused.
//
// With `indexes` the records also declare an index on each reference column that the
// per-consumer reads look rows up by: transaksis(id_konsumen) and transaksi_details(id__transaksi).
// Without, the schema holds the primary keys alone (SCHEMA_INDEXES=off).
#pragma once

#include "platform/core/result.hpp"

namespace models {

struct Schema {
  bool indexes = true;
};

platform::Status register_models(Schema schema = {});

}  // namespace models
