#pragma once
// JSON values, the reader and writer, and the record codecs used by every command,
// file, script output and kiosk message.
//
// Records: a plain struct gets its JSON form from a specialisation of json::Record:
//
//   template <> struct json::Record<TeleopConfig> {
//     static constexpr std::string_view name = "TeleopConfig";      // "struct TeleopConfig"
//     static constexpr unsigned operations = json::kDecodeValue;    // what the record is used for
//     static constexpr auto fields = std::make_tuple(
//         json::field("nickname", &TeleopConfig::nickname),
//         json::field("camera_config", &TeleopConfig::camera_config));
//   };
//
// Field order is declaration order: the order of writing and of the array form. A member of
// type std::optional<X> is an optional field; json::defaulted(...) gives a field a default for
// an absent key; every other field is required. Member kinds: std::string, bool, int32_t,
// int64_t, uint16_t, uint32_t, uint64_t, json::Usize, double, DateTime, std::vector<X>,
// std::map<std::string, X>, std::optional<X>, json::Value (any value), and other records.
//
// The parts: value.hpp (json::Value), source.hpp and sink.hpp (what codecs read from and write
// into), codec.hpp (the codecs of every member kind, the record codec and the entry points).

#include "core/json/codec.hpp"
#include "core/json/value.hpp"
