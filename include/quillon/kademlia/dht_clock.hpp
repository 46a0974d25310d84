// The DHT's clock, a function so that tests can move time themselves.
#pragma once

#include <functional>

#include "quillon/time.hpp"

namespace quillon::dht {

using clock_function = std::function<time_point()>;

} // namespace quillon::dht
