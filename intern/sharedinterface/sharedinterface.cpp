// Out-of-line destructors: the interfaces' type information lives here once.
#include "sharedinterface/sharedinterface.h"

namespace kv::sharedinterface {

ClientInterface::~ClientInterface() = default;
DaemonInterface::~DaemonInterface() = default;

}  // namespace kv::sharedinterface
