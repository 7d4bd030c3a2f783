// The application identifier: names the data, config and log folders.
#pragma once

namespace quorrin {

inline constexpr const char *kAppIdentifier = "io.quorrin.desktop";

} // namespace quorrin
