// The records of package models are header-only; model registration lives beside them.
