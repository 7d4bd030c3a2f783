#pragma once

constexpr const char *kAppIdentifier = "io.quorrin.desktop";
