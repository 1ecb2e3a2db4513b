// The version of this build: printed by -v and shown by the metrics
// (orvenna_build_info). A constant; any thread may read it.
#ifndef ORVENNA_SERVICE_VERSION_H_
#define ORVENNA_SERVICE_VERSION_H_

namespace orvenna::service {

inline constexpr char kVersion[] = "1.0.0";

}  // namespace orvenna::service

#endif  // ORVENNA_SERVICE_VERSION_H_
