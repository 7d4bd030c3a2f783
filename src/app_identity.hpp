/*
 * Fixed identifier, product name and version text of the desktop application.
 */
#pragma once

constexpr const char *kAppIdentifier = "io.quorrin.desktop";
constexpr const char *kAppProductName = "Quorrin";
constexpr const char *kAppVersion = "2.10.3";
