// The workers that run page handlers, shared fairly: one client's requests
// occupy at most a few of them at once, so a client that keeps many slow
// requests going never holds them all. Clients take turns.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::httpd {

class Workers {
 public:
  Workers(std::size_t threads, std::size_t per_client);
  ~Workers();  // Stop
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs the job on a worker as soon as one is free and the client has
  // fewer than per_client running.
  void Submit(const std::string& client, std::function<void()> job);
  // Jobs not yet started are dropped; running ones finish; the threads end.
  void Stop();

 private:
  struct Client {
    std::size_t running = 0;
    std::deque<std::function<void()>> waiting;
  };

  void Run();
  // A client with a job it may start now, in turn; empty when none.
  std::string NextReady();

  const std::size_t per_client_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Client> clients_;
  std::deque<std::string> turns_;  // clients with waiting jobs, in order of their turn
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kv::httpd
