// What the parts of the relay module share: the holder, channel and output
// handed over by Init.
#pragma once

#include <ostream>

#include "models/models.h"
#include "sharedinterface/sharedinterface.h"

namespace kv::relay::detail {

// The holder given to Init, else the process's client holder.
models::ConfigManager& Config();
// The channel given to Init; null before it.
sharedinterface::ClientInterface* Rpc();
// Where printed lines go: the stream given to Init, else standard output.
std::ostream& Out();

}  // namespace kv::relay::detail
