// Login and logout. The central service decides on the users of this
// node's account, asked through the local agent; the local administrator,
// when the edge settings hold a password for it, is checked here, so that
// it can log in while the central server is out of reach. Failed tries make
// the next ones from the same address or for the same user wait.
#include <fmt/format.h>

#include <chrono>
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

// The form comes back empty after a failed try, with the message saying why.
void ShowLoginPage(const Site& site, const httpd::Request& req, httpd::Response& res,
                   const std::string& message = "") {
  renderTemplate(req, res, site, "login.html",
                 mstch::map{{"Auth", detail::AuthView(site.sessions->GetAuth(req))},
                            {"remoteip", detail::SenderIP(req)},
                            {"hostname", detail::HostName()},
                            {"LoginMessage", message},
                            {"User", mstch::map{{"Username", std::string()}, {"Password", std::string()}}}});
}

// What a try came to; unchecked: the central server could not be asked.
enum class Verdict { kAccepted, kRefused, kUnchecked };

// The local administrator of the edge settings, whose Password is a hash;
// without one there is no local login.
emodels::ServerSettings LocalAdministrator(const Site& site) {
  return site.edge_config ? site.edge_config().Server : emodels::ServerSettings{};
}

Verdict Authenticated(const Site& site, const std::string& username, const std::string& password) {
  // An empty password never reaches the agent.
  if (password.empty()) {
    logging::Debug("LoginWebUI password required");
    return Verdict::kRefused;
  }
  // The local administrator's own password decides alone: the central
  // server is never asked for it, and cannot stand in the way.
  if (const auto admin = LocalAdministrator(site); !admin.Password.empty() && username == util::ToLower(admin.Username))
    return emodels::AdminPasswordMatches(admin.Password, password) ? Verdict::kAccepted : Verdict::kRefused;
  auto verdict = site.login(username, password);
  if (!verdict) {
    logging::Debug("LoginWebUI {}", verdict.error().msg);
    return Verdict::kUnchecked;
  }
  return *verdict ? Verdict::kAccepted : Verdict::kRefused;
}

// "1 second", "30 seconds", "5 minutes" (rounded up).
std::string WaitText(std::chrono::seconds wait) {
  const auto count = wait.count() < 60 ? wait.count() : (wait.count() + 59) / 60;
  const char* unit = wait.count() < 60 ? "second" : "minute";
  return fmt::format("{} {}{}", count, unit, count == 1 ? "" : "s");
}

// Refused before anyone is asked: how long to wait goes with it.
void RefuseTooEarly(const Site& site, const httpd::Request& req, httpd::Response& res,
                    const elib::LoginAdmission& admission) {
  res.status = 429;
  res.SetHeader("Retry-After", std::to_string(admission.wait.count()));
  ShowLoginPage(site, req, res,
                admission.locked
                    ? fmt::format("Too many failed logins: login is locked. Try again in {}.", WaitText(admission.wait))
                    : fmt::format("Too many failed logins. Wait {} before trying again.", WaitText(admission.wait)));
}

void RefuseLogin(const Site& site, const httpd::Request& req, httpd::Response& res, Verdict verdict) {
  if (verdict == Verdict::kRefused) {
    res.status = 401;
    ShowLoginPage(site, req, res, "Wrong user name or password.");
    return;
  }
  const bool local_login = !LocalAdministrator(site).Password.empty();
  res.status = 503;
  ShowLoginPage(site, req, res,
                local_login ? "The central server cannot be reached; the local administrator can still log in."
                            : "The central server cannot be reached. Try again later.");
}

void LogIn(const Site& site, const httpd::Request& req, httpd::Response& res) {
  const std::string username = util::ToLower(req.Param("username"));
  // The connection's own address: a forwarding header is the sender's to choose.
  const std::string& client = req.remote_addr;
  const elib::LoginAdmission admission = site.login_throttle->Admit(client, username);
  if (!admission.admitted) {
    RefuseTooEarly(site, req, res, admission);
    return;
  }
  const Verdict verdict = Authenticated(site, username, req.Param("password"));
  if (verdict != Verdict::kAccepted) {
    RefuseLogin(site, req, res, verdict);
    return;
  }
  site.login_throttle->Succeeded(client, username);
  elib::Session session = site.sessions->Get(req);
  session.auth = elib::Auth{username, true, true};
  const std::string target = session.ReturnURI;
  session.ReturnURI.clear();
  site.sessions->Save(session, res);
  detail::SeeOther(res, IsLocalTarget(target) ? target : "/status");
}

}  // namespace

void Login(const Site& site, const httpd::Request& req, httpd::Response& res) {
  if (req.method == "POST")
    LogIn(site, req, res);
  else if (req.method == "GET" || req.method == "HEAD")
    ShowLoginPage(site, req, res);
}

// POST only (the router has checked its form token): the session ends on
// the server, so its cookie opens nothing any more, wherever it was kept.
void Logout(const Site& site, const httpd::Request& req, httpd::Response& res) {
  if (req.method != "POST") {
    res.status = 405;
    res.SetHeader("Allow", "POST");
    res.SetContent("405 Method Not Allowed: log out with the Logout button.\n", "text/plain; charset=utf-8");
    return;
  }
  site.sessions->End(req, res);
  detail::SeeOther(res, "/");
}

}  // namespace kv::handlers
