// A checker for the JSON Schema keywords the API description uses, for tests: validates a value
// against a schema of a whole document (so that "#/components/schemas/X" references resolve).
// Keywords: $ref (local), type (a name or a list), const, enum, pattern (ECMAScript, unanchored),
// minLength and maxLength (in characters), minimum, maximum, not, anyOf, oneOf, allOf, properties, required,
// additionalProperties (false or a schema), items; description, examples, format and title are
// annotations. Any other keyword is reported as a violation, so that a schema is never passed
// over a keyword the checker does not know.
#pragma once

#include <boost/json.hpp>
#include <string>
#include <string_view>

namespace testing_support {

// Empty when `value` satisfies `schema`; otherwise where and why it does not ("/0/Salary: 5 is
// not of type string").
std::string schema_violation(const boost::json::value& document, const boost::json::value& schema,
                             const boost::json::value& value);

// The value at a JSON pointer ("/components/schemas/Konsumens"); null when there is none.
const boost::json::value* at_pointer(const boost::json::value& document, std::string_view pointer);

// Parses JSON text; the null value (and `ok` false) when it is not JSON.
boost::json::value parse_json(std::string_view text, bool* ok = nullptr);

}  // namespace testing_support
