// Login and logout. The site decides nothing about passwords: only the
// central service's verdict on a user of this node's account counts, asked
// through the local agent.
#include <string>

#include "handlers/handlers.h"
#include "handlers/site_detail.h"
#include "logging/logging.h"
#include "util/util.h"

namespace kv::handlers {
namespace {

// A stored return target is followed only when it is a path of this site.
bool IsLocalTarget(const std::string& target) {
  return target.starts_with('/') && !target.starts_with("//") && target.find('\\') == std::string::npos;
}

void ShowLoginPage(const Site& site, const httplib::Request& req, httplib::Response& res) {
  renderTemplate(res, site, "login.html",
                 mstch::map{{"Auth", detail::AuthView(site.sessions->GetAuth(req))},
                            {"remoteip", detail::SenderIP(req)},
                            {"hostname", detail::HostName()},
                            {"User", mstch::map{{"Username", std::string()}, {"Password", std::string()}}}});
}

bool Authenticated(const Site& site, const std::string& username, const std::string& password) {
  // An empty password never reaches the agent.
  if (password.empty()) {
    logging::Debug("LoginWebUI password required");
    return false;
  }
  auto verdict = site.login(username, password);
  if (!verdict) {
    logging::Debug("LoginWebUI {}", verdict.error().msg);
    return false;
  }
  return *verdict;
}

void LogIn(const Site& site, const httplib::Request& req, httplib::Response& res) {
  const std::string username = util::ToLower(req.get_param_value("username"));
  if (!Authenticated(site, username, req.get_param_value("password"))) {
    detail::SeeOther(res, "/login");
    return;
  }
  elib::Session session = site.sessions->Get(req);
  session.auth = elib::Auth{username, true, true};
  const std::string target = session.ReturnURI;
  session.ReturnURI.clear();
  site.sessions->Save(session, res);
  detail::SeeOther(res, IsLocalTarget(target) ? target : "/status");
}

}  // namespace

void Login(const Site& site, const httplib::Request& req, httplib::Response& res) {
  if (req.method == "POST")
    LogIn(site, req, res);
  else if (req.method == "GET" || req.method == "HEAD")
    ShowLoginPage(site, req, res);
}

void Logout(const Site& site, const httplib::Request& req, httplib::Response& res) {
  elib::Session session = site.sessions->Get(req);
  session.auth = elib::Auth{};
  session.max_age = -1;
  site.sessions->Save(session, res);
  detail::SeeOther(res, "/");
}

}  // namespace kv::handlers
