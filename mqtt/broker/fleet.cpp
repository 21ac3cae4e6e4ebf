#include "broker/fleet.hpp"

#include <fcntl.h>
#include <mosquitto.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/clock.hpp"
#include "base/exit_status.hpp"
#include "base/record_schema.hpp"
#include "broker/login.hpp"
#include "broker/probe.hpp"
#include "broker/tls_files.hpp"

namespace korvale::mqtt {
namespace {

constexpr int kKeepalive = 30;
constexpr auto kConnectWait = std::chrono::seconds(15);

// The value of the record's "type" member, as korvale writes it (plain letters and '_').
std::string_view recordType(std::string_view payload) {
  static const std::string key = "\"" + std::string(schema::kType.name) + "\":\"";
  const std::size_t at = payload.find(key);
  if (at == std::string_view::npos) return {};
  const std::size_t from = at + key.size();
  const std::size_t to = payload.find('"', from);
  if (to == std::string_view::npos) return {};
  return payload.substr(from, to - from);
}

// The sensor of "<prefix>/<sensor>/<leaf>", when the name can stand in a line of the pipe.
std::optional<std::string_view> sensorOf(std::string_view topic, std::string_view leaf) {
  if (topic.size() <= leaf.size() + 1 || !topic.ends_with(leaf) ||
      topic[topic.size() - leaf.size() - 1] != '/')
    return std::nullopt;
  const std::string_view rest = topic.substr(0, topic.size() - leaf.size() - 1);
  const std::size_t before = rest.rfind('/');
  if (before == std::string_view::npos) return std::nullopt;
  const std::string_view sensor = rest.substr(before + 1);
  if (sensor.empty() || sensor.find_first_of("\t\n") != std::string_view::npos) return std::nullopt;
  return sensor;
}

}  // namespace

bool validFilter(const std::string& filter) {
  return mosquitto_sub_topic_check(filter.c_str()) == MOSQ_ERR_SUCCESS;
}

std::optional<std::string_view> recordSensor(std::string_view topic, std::string_view payload) {
  const std::size_t last = topic.rfind('/');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const std::string_view type = topic.substr(last + 1);
  const std::size_t before = topic.rfind('/', last - 1);
  const std::string_view sensor =
      topic.substr(before == std::string_view::npos ? 0 : before + 1,
                   last - (before == std::string_view::npos ? 0 : before + 1));
  if (before == std::string_view::npos || type.empty() || sensor.empty() || type == "stats")
    return std::nullopt;
  if (sensor.find_first_of("\t\n") != std::string_view::npos) return std::nullopt;
  if (payload.find('\n') != std::string_view::npos) return std::nullopt;
  if (recordType(payload) != type) return std::nullopt;
  return sensor;
}

std::unique_ptr<FleetSubscriber> FleetSubscriber::start(const FleetOptions& options,
                                                        std::string& error, int& status) {
  status = exit_status::kUsage;
  if (options.broker.tls) {
    error = tlsFilesProblem(options.cafile, {}, {});
    if (!error.empty()) return nullptr;
  }
  std::optional<Credentials> credentials;
  if (!options.config.empty()) {
    credentials = readCredentials(options.config, error);
    if (!credentials) return nullptr;
  }
  status = exit_status::kFailed;
  std::unique_ptr<FleetSubscriber> self(new FleetSubscriber(options));
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  self->readFd_ = fds[0];
  self->writeFd_ = fds[1];

  mosquitto_lib_init();
  mosquitto* mosq = mosquitto_new(nullptr, true, self.get());
  if (!mosq) {
    error = "cannot make an MQTT client: out of memory";
    return nullptr;
  }
  self->mosq_ = mosq;
  mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(
      mosq, [](mosquitto*, void* me, int rc) { static_cast<FleetSubscriber*>(me)->onConnect(rc); });
  mosquitto_disconnect_callback_set(mosq, [](mosquitto*, void* me, int rc) {
    static_cast<FleetSubscriber*>(me)->onDisconnect(rc);
  });
  mosquitto_log_callback_set(mosq, [](mosquitto*, void* me, int level, const char* text) {
    constexpr std::string_view kOpenSsl = "OpenSSL Error";
    if (level != MOSQ_LOG_ERR || !text || !std::string_view(text).starts_with(kOpenSsl)) return;
    auto* self = static_cast<FleetSubscriber*>(me);
    std::lock_guard lock(self->mutex_);
    if (self->tlsError_.empty()) self->tlsError_ = text;
    self->tlsFailed_ = true;
  });
  mosquitto_subscribe_callback_set(mosq, [](mosquitto*, void* me, int, int, const int*) {
    static_cast<FleetSubscriber*>(me)->subscribed_ = true;
  });
  mosquitto_message_callback_set(mosq, [](mosquitto*, void* me, const mosquitto_message* m) {
    static_cast<FleetSubscriber*>(me)->onMessage(
        m->topic,
        std::string_view(static_cast<const char*>(m->payload),
                         static_cast<std::size_t>(std::max(0, m->payloadlen))),
        m->retain);
  });
  if (credentials && !credentials->username.empty())
    mosquitto_username_pw_set(
        mosq, credentials->username.c_str(),
        credentials->password.empty() ? nullptr : credentials->password.c_str());
  if (options.broker.tls) {
    const char* cafile = options.cafile.empty() ? nullptr : options.cafile.c_str();
    const int rc = mosquitto_tls_set(mosq, cafile, cafile ? nullptr : "/etc/ssl/certs", nullptr,
                                     nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      error = std::string("TLS set-up failed (--cafile): ") + mosquitto_strerror(rc);
      status = exit_status::kUsage;
      return nullptr;
    }
  }
  const int rc =
      mosquitto_connect(mosq, options.broker.host.c_str(), options.broker.port, kKeepalive);
  if (rc != MOSQ_ERR_SUCCESS) {
    error = "cannot connect to " + options.broker.where() + ": " +
            (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
    // The broker's certificate was not accepted: trying again would not change that.
    if (rc == MOSQ_ERR_TLS) status = exit_status::kRefused;
    return nullptr;
  }
  if (mosquitto_loop_start(mosq) != MOSQ_ERR_SUCCESS) {
    error = "cannot start the MQTT client's thread";
    return nullptr;
  }
  // A port of the other scheme closes what we send it, or never answers it: probed once, as
  // korvale-mqtt does, at the first close before a CONNACK (a TLS handshake cut short being one)
  // or at the end of the wait, and then the same mistake gives the same status.
  bool probed = false;
  auto wrongScheme = [&] {
    if (probed) return false;
    probed = true;
    error = wrongSchemeProblem(options.broker);
    if (error.empty()) return false;
    status = exit_status::kUsage;
    return true;
  };
  auto tlsError = [&] {
    std::lock_guard lock(self->mutex_);
    return self->tlsError_;
  };
  // The stream starts once the broker has the subscription, so that a caller that goes on to
  // start sensors misses nothing of theirs.
  const auto deadline = std::chrono::steady_clock::now() + kConnectWait;
  bool tlsFinal = false;
  while (!self->subscribed_ && self->connectResult_ <= 0 &&
         std::chrono::steady_clock::now() < deadline) {
    // The handshake goes on in the client's thread, which only logs how it failed.
    tlsFinal = self->tlsFailed_ && tlsFailureIsFinal(tlsError());
    if (tlsFinal) break;
    if ((self->tlsFailed_ || self->closedEarly_) && wrongScheme()) return nullptr;
    usleep(10'000);
  }
  if (!self->subscribed_ && tlsFinal) {
    error = "TLS with " + options.broker.where() + " failed: " + tlsError();
    status = exit_status::kRefused;
    return nullptr;
  }
  if (self->connectResult_ > 0) {
    error = "the broker at " + options.broker.where() +
            " refused the connection: " + mosquitto_connack_string(self->connectResult_);
    status = exit_status::kRefused;
    return nullptr;
  }
  if (!self->subscribed_) {
    if (wrongScheme()) return nullptr;
    error = "no answer from " + options.broker.where() + " in " +
            std::to_string(kConnectWait.count()) + " s";
    if (self->tlsFailed_) error += " (TLS: " + tlsError() + ")";
    return nullptr;
  }

  if (options.duration > 0) {
    FleetSubscriber* me = self.get();
    self->waiter_ = std::thread([me] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      sigaddset(&set, SIGTERM);
      const double d = me->options_.duration;
      timespec wait{static_cast<time_t>(d),
                    static_cast<long>((d - static_cast<double>(static_cast<time_t>(d))) * 1e9)};
      while (sigtimedwait(&set, nullptr, &wait) < 0 && errno == EINTR) {
      }
      me->end("");
    });
  }
  return self;
}

FleetSubscriber::~FleetSubscriber() {
  if (waiter_.joinable()) {
    pthread_kill(waiter_.native_handle(), SIGTERM);
    waiter_.join();
  }
  if (mosq_) {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
    mosquitto_lib_cleanup();
  }
  end("");
  if (readFd_ >= 0) close(readFd_);
}

std::string FleetSubscriber::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void FleetSubscriber::onConnect(int rc) {
  connectResult_ = rc;
  if (rc != 0) {
    // A refusal after a reconnection: the login or the ACL changed, which waiting does not mend.
    if (subscribed_)
      end(std::string("the broker refused the connection: ") + mosquitto_connack_string(rc));
    mosquitto_disconnect(mosq_);
    return;
  }
  // Again after each reconnection: the session is a clean one.
  mosquitto_subscribe(mosq_, nullptr, options_.filter.c_str(), 1);
  writeBroker(true, "");
}

void FleetSubscriber::onDisconnect(int rc) {
  // 0 is our own disconnect at the end; libmosquitto's thread reconnects after any other.
  if (rc != 0 && connectResult_ < 0) closedEarly_ = true;
  if (rc != 0 && subscribed_) writeBroker(false, mosquitto_strerror(rc));
}

void FleetSubscriber::writeBroker(bool up, std::string_view why) {
  char ts[32];
  std::snprintf(ts, sizeof ts, "%.3f", wallClock());
  std::string line = std::string(up ? "up" : "down") + "\t" + ts;
  if (!why.empty()) line.append("\t").append(why);
  writeLine("\tbroker", line);
}

void FleetSubscriber::onMessage(std::string_view topic, std::string_view payload, bool retained) {
  if (const auto sensor = sensorOf(topic, "status")) {
    if (payload != "online" && payload != "offline") return;
    writeLine("\tstatus", std::string(*sensor) + "\t" + std::string(payload));
    std::unique_lock lock(mutex_);
    if (retained || payload != "offline" || !live_.contains(*sensor)) return;
    offline_.emplace(*sensor);
    const bool allEnded = options_.duration > 0 && offline_.size() == live_.size();
    lock.unlock();
    if (allEnded) end("");
    return;
  }
  if (const auto sensor = sensorOf(topic, "stats")) {
    if (payload.find_first_of("\n") == std::string_view::npos)
      writeLine("\tstats", std::string(*sensor) + "\t" + std::string(payload));
    return;
  }
  const auto sensor = recordSensor(topic, payload);
  if (!sensor) return;
  if (!retained) {
    std::lock_guard lock(mutex_);
    if (!live_.contains(*sensor)) live_.emplace(*sensor);
    if (const auto it = offline_.find(*sensor); it != offline_.end()) offline_.erase(it);
  }
  // When it came, on our clock: each sensor writes "ts" on its own.
  char at[40];
  std::snprintf(at, sizeof at, "%s%.3f\t", retained ? "r" : "", wallClock());
  writeLine(*sensor, std::string(at).append(payload));
}

void FleetSubscriber::writeLine(std::string_view sensor, std::string_view line) {
  std::string text;
  text.reserve(sensor.size() + line.size() + 2);
  text.append(sensor).append("\t").append(line).append("\n");
  std::lock_guard lock(mutex_);
  std::string_view rest = text;
  while (writeFd_ >= 0 && !rest.empty()) {
    const ssize_t n = write(writeFd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the viewer has gone
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void FleetSubscriber::end(const std::string& why) {
  std::lock_guard lock(mutex_);
  if (writeFd_ >= 0) close(writeFd_);
  writeFd_ = -1;
  if (!why.empty() && failure_.empty()) failure_ = why;
}

}  // namespace korvale::mqtt
