#pragma once

// The product version printed by --version and at the head of the run log.
inline constexpr const char kProductVersion[] = "korvalin-genomics-201611.03";
