// Helpers shared by the site's handlers; not part of the module's face.
#pragma once

#include <string>

#include <httplib.h>
#include <mstch/mstch.hpp>

#include "elib/elib.h"

namespace kv::handlers::detail {

// The host's name, empty when it cannot be read.
std::string HostName();
// The visitor's address as GetSenderIP tells it.
std::string SenderIP(const httplib::Request& req);
// The Auth record as the pages read it, its name also in title case
// ({{Auth.titlecase.Username}}).
mstch::map AuthView(const elib::Auth& auth);
// Answers 303 See Other to the target.
void SeeOther(httplib::Response& res, const std::string& target);

}  // namespace kv::handlers::detail
