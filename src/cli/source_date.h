// SOURCE_DATE_EPOCH: a fixed clock for reproducible packages.
#pragma once

#include <optional>
#include <string>

#include "platform/platform.h"

namespace pixcrate::cli {

// The clock a SOURCE_DATE_EPOCH value stands for: that many seconds after
// 1970-01-01 00:00:00 UTC as the package's local time with milliseconds 0,
// and the value modulo 2^32 as every tick count, so that the same input
// gives the same seeds and the same pngs. nullopt, with `error` set, when
// the value is not a plain decimal number or lies outside the years a
// package id can hold (1970 to 2099).
std::optional<platform::FixedClock> sourceDateClock(const std::string& value, std::string& error);

}  // namespace pixcrate::cli
