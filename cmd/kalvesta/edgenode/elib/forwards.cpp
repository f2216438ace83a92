// The forwards that are carried out: the list the status and network pages
// show and the rules are rebuilt from.
#include <vector>

#include "elib/elib.h"
#include "emodels/emodels.h"

namespace kv::elib {

std::vector<emodels::Forward> GetForwards(const emodels::Store& store) {
  std::vector<emodels::Forward> active;
  for (const emodels::Node& node : store.GetNodes()) {
    for (const emodels::Forward& forward : node.Forwards) {
      if (!forward.Enabled || forward.SourcePort <= 0) continue;
      active.push_back(forward);
      // A renamed device shows its new name, whatever the forward recorded.
      active.back().Nodename = node.Name;
    }
  }
  return active;
}

std::vector<emodels::Forward> GetForwards() { return GetForwards(emodels::GetStore()); }

}  // namespace kv::elib
