// The JSON layer every module uses. See the headers it gathers:
//   json_value.hpp   the reader: Document, Value, Position, Fault, parse()
//   json_read.hpp    typed field readers: ObjectReader, Enumeration, read_value, decode()
//   json_write.hpp   writers: Writer, ObjectWriter, write_object, compact and pretty styles
//   json_untyped.hpp untyped values as nlohmann::json (includes the full nlohmann header; include it
//                    only where untyped values are built or held)
#pragma once

#include "support/json_read.hpp"
#include "support/json_value.hpp"
#include "support/json_write.hpp"
