// Fair workers: a queue of waiting jobs per client and a ring of turns.
#include "httpd/workers.h"

#include <algorithm>

namespace kv::httpd {

Workers::Workers(std::size_t threads, std::size_t per_client) : per_client_(std::max<std::size_t>(per_client, 1)) {
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { Run(); });
}

Workers::~Workers() { Stop(); }

void Workers::Submit(const std::string& client, std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  Client& c = clients_[client];
  if (c.waiting.empty()) turns_.push_back(client);
  c.waiting.push_back(std::move(job));
  changed_.notify_one();
}

void Workers::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    turns_.clear();
    for (auto& [name, client] : clients_) client.waiting.clear();
  }
  changed_.notify_all();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

std::string Workers::NextReady() {
  for (size_t i = 0; i < turns_.size(); ++i) {
    std::string name = turns_.front();
    turns_.pop_front();
    const Client& c = clients_[name];
    if (c.waiting.empty()) continue;  // dropped
    if (c.running < per_client_) return name;
    turns_.push_back(std::move(name));  // busy enough: its turn comes again later
  }
  return {};
}

void Workers::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    std::string name;
    changed_.wait(lock, [&] { return stopping_ || !(name = NextReady()).empty(); });
    if (stopping_) return;
    Client& client = clients_[name];
    std::function<void()> job = std::move(client.waiting.front());
    client.waiting.pop_front();
    ++client.running;
    if (!client.waiting.empty()) turns_.push_back(name);
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before the count drops
    lock.lock();
    Client& done = clients_[name];
    --done.running;
    if (done.running == 0 && done.waiting.empty()) clients_.erase(name);
    changed_.notify_all();
  }
}

}  // namespace kv::httpd
