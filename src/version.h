#pragma once

// Product texts shown by -h and -v and wherever the proxy names itself.
constexpr const char *PRODUCT_BANNER = "FernWatch filtering and caching HTTP proxy";
constexpr const char *PRODUCT_NAME = "FernWatch";
constexpr const char *VERSION = "1.0.0";
