#include "settings/config_summary.h"

namespace desk {

std::string config_summary_text() { return "尚未实现"; }

}  // namespace desk
