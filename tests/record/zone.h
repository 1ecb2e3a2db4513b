// Sets the process's local zone for one test and restores it afterwards.
#ifndef ORVENNA_TESTS_RECORD_ZONE_H_
#define ORVENNA_TESTS_RECORD_ZONE_H_

#include <cstdlib>
#include <string>

#include "record/timestamp.h"

namespace orvenna::record {

class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    ReloadLocalZoneForTesting();
  }
  ~ScopedZone() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    ReloadLocalZoneForTesting();
  }

 private:
  std::string old_;
  bool had_ = false;
};

}  // namespace orvenna::record

#endif  // ORVENNA_TESTS_RECORD_ZONE_H_
