// Small random report tables for the report fuzz targets: up to 4 headers
// and 6 rows of up to 5 values each (rows shorter or longer than the
// headers); values are null, booleans, numbers, texts with any bytes, and
// lists and objects nested up to three deep.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <utility>
#include <vector>

#include "codec/json_value.h"

namespace todo::fuzz {

inline JsonValue randomValue(FuzzedDataProvider& in, int depth = 0) {
  switch (in.ConsumeIntegralInRange(0, depth > 2 ? 3 : 5)) {
    case 0:
      return {nullptr};
    case 1:
      return {in.ConsumeBool()};
    case 2:
      return {in.ConsumeFloatingPoint<double>()};
    case 3:
      return {in.ConsumeRandomLengthString(64)};
    case 4: {
      JsonValue::Array list;
      for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n)
        list.push_back(randomValue(in, depth + 1));
      return {std::move(list)};
    }
    default: {
      JsonValue::Object object;
      for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n)
        object.emplace_back(in.ConsumeRandomLengthString(8), randomValue(in, depth + 1));
      return {std::move(object)};
    }
  }
}

struct RandomTable {
  std::vector<std::string> headers;
  std::vector<std::vector<JsonValue>> rows;
};

inline RandomTable randomTable(FuzzedDataProvider& in) {
  RandomTable t;
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n)
    t.headers.push_back(in.ConsumeRandomLengthString(32));
  for (int r = in.ConsumeIntegralInRange(0, 6); r > 0; --r) {
    std::vector<JsonValue> row;
    for (int c = in.ConsumeIntegralInRange(0, 5); c > 0; --c) row.push_back(randomValue(in));
    t.rows.push_back(std::move(row));
  }
  return t;
}

// A 1x1 GIF, for targets whose reports carry a logo.
inline constexpr unsigned char kTinyLogo[] = {
    'G',  'I',  'F',  '8',  '9',  'a',  0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xff, 0xff,
    0xff, 0x00, 0x00, 0x00, '!',  0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, ',',  0x00, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 'D',  0x01, 0x00, ';'};

}  // namespace todo::fuzz
