// The engine's DNS cache, its answer store and the system-resolver fallback.
#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "p2p/qv_p2p/qv_dns.h"
#include "p2p/qv_p2p/qv_engine.h"
#include "p2p/qv_p2p/qv_net.h"

qv_dns_entry* qv_dns_lookup(const char* name) {
  qv_engine& e = qv_eng();
  std::lock_guard lock(e.lock);
  uint64_t now = qv_now_ms();
  qv_dns_entry* entry = e.dns_head;
  qv_dns_entry* last = nullptr;
  for (; entry; last = entry, entry = entry->next)
    if (std::strcmp(entry->name, name) == 0) break;
  if (entry) {
    uint64_t age = now - entry->time;
    if (age > 300 && age < 600000) return entry;
    if (age > 600000) {
      entry->count = 0;
      entry->answered = false;
    }
    if (age > 300) entry->time = now;
  } else {
    auto* made = static_cast<qv_dns_entry*>(_hcalloc(1, sizeof(qv_dns_entry)));
    char* copy = made ? qv_strdup(name) : nullptr;
    if (made && copy) {
      made->name = copy;
      made->time = now;
      if (last)
        last->next = made;
      else
        e.dns_head = made;
    } else {
      _hfree(made);
    }
  }
  e.dns_deadline = now + 1000;
  e.dns_pending = true;
  return nullptr;
}

int _dns_qry(const char* name, int id, int resolver_index) {
  qv_engine& e = qv_eng();
  if (resolver_index < 0 || resolver_index >= e.resolver_count) return QV_FAILED;
  uint8_t buf[QV_DNS_NAME_MAX + 32];
  size_t n = qv_dns_build_query(buf, uint16_t(id), name ? name : "");
  sockaddr_in to{};
  if (!n || !qv_make_addr(e.resolvers[resolver_index], 53, &to)) return QV_FAILED;
  {
    std::lock_guard lock(e.lock);
    qv_dns_query& q = e.dns_queries[e.dns_query_next];
    e.dns_query_next = (e.dns_query_next + 1) % QV_DNS_QUERIES;
    q.time = qv_now_ms();
    q.live = true;
    q.id = uint16_t(id);
    q.resolver = uint8_t(resolver_index);
    qv_fmt(q.name, sizeof q.name, "%s", name);
  }
  return qv_sendto(AF_INET, e.bcast_fd, buf, n, &to);
}

bool qv_dns_from_resolver(const sockaddr_in& from) {
  qv_engine& e = qv_eng();
  if (ntohs(from.sin_port) != 53) return false;
  char text[16];
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  for (int i = 0; i < e.resolver_count; ++i)
    if (std::strcmp(e.resolvers[i], text) == 0) return true;
  return false;
}

namespace {

// A question the engine sent to this resolver under this id, still unanswered; it is used up.
// Id and source port are fixed by the protocol, so the triple is what tells a real answer.
bool take_query(uint16_t id, const char* name, const sockaddr_in& from) {
  qv_engine& e = qv_eng();
  std::lock_guard lock(e.lock);
  const uint64_t now = qv_now_ms();
  bool cached = false;
  for (qv_dns_entry* d = e.dns_head; d && !cached; d = d->next) cached = strcasecmp(d->name, name) == 0;
  if (!cached) return false;
  for (qv_dns_query& q : e.dns_queries) {
    if (!q.live) continue;
    if (now - q.time > QV_DNS_QUERY_LIFE_MS) {
      q.live = false;
      continue;
    }
    if (q.id != id || q.resolver >= e.resolver_count || strcasecmp(q.name, name) != 0) continue;
    sockaddr_in resolver{};
    if (!qv_make_addr(e.resolvers[q.resolver], 53, &resolver) || resolver.sin_addr.s_addr != from.sin_addr.s_addr)
      continue;
    q.live = false;
    return true;
  }
  return false;
}

}  // namespace

int _dns_prs_rpns(const uint8_t* data, const sockaddr_in* from, int len) {
  if (!data || len <= 0) return 0;
  auto* reply = static_cast<qv_dns_reply*>(_hcalloc(1, sizeof(qv_dns_reply)));
  if (!reply) return 0;
  int stored = 0;
  if (qv_dns_parse_reply(qv_bytes_in(data, size_t(len)), *reply)) {
    if (reply->error)
      qv_log("{remly ver=%d _dns_prs_rpns() i=%d dl=%d len=%d domain prs err}", QV_P2P_API_VERSION, reply->error_index,
             reply->error_dl, len);
    // Answers count only for a name that was asked, through the CNAME chain it names.
    if (reply->question[0] && from && take_query(reply->id, reply->question, *from)) {
      const char* chain[QV_DNS_MAX_RECORDS + 1] = {reply->question};
      int links = 1;
      for (int i = 0; i < reply->count; ++i) {
        const qv_dns_record& r = reply->records[i];
        bool owned = false;
        for (int k = 0; k < links; ++k) owned |= strcasecmp(chain[k], r.name) == 0;
        if (!owned) continue;
        if (r.type == 5 && links <= QV_DNS_MAX_RECORDS) {
          chain[links++] = r.cname;
        } else if (r.type == 1) {
          char addr[16];
          qv_ip_text(r.a, addr);
          qv_dns_store(reply->id, reply->question, addr);
          ++stored;
        }
      }
    }
  }
  _hfree(reply);
  return stored;
}

void qv_dns_store(int id, const char* name, const char* addr) {
  qv_engine& e = qv_eng();
  {
    std::lock_guard lock(e.lock);
    for (qv_dns_entry* d = e.dns_head; d; d = d->next) {
      if (strcasecmp(d->name, name) != 0) continue;
      bool present = false;
      for (int i = 0; i < d->count; ++i) present |= std::strcmp(d->addrs[i], addr) == 0;
      if (!present && d->count < QV_DNS_MAX_ADDRS) {
        qv_fmt(d->addrs[d->count++], sizeof d->addrs[0], "%s", addr);
        d->answered = true;
      }
      break;
    }
  }
  if (id >= QV_DNS_IGNORED_IDS || id >= QV_DNS_SESSION_IDS) return;
  qv_session* s = _se_get(id);
  if (!s) return;
  if (s->state != QV_ST_CLOSING && s->server_count < QV_MAX_SERVERS) {
    std::lock_guard lock(s->lock);
    int found = -1;
    for (int i = 0; i < s->server_count; ++i)
      if (std::strcmp(s->servers[i].addr, addr) == 0) found = i;
    if (found >= 0) {
      s->servers[found].flags |= QV_SVR_FROM_DNS;
    } else {
      qv_server_entry& entry = s->servers[s->server_count];
      qv_fmt(entry.addr, sizeof entry.addr, "%s", addr);
      entry.flags = QV_SVR_FROM_DNS;
      qv_set_bit(s->known, s->server_count);
      ++s->server_count;
      s->server_query_time = qv_now_ms() + 50;
    }
  }
  _se_put(s);
}

namespace {

using SystemResolver = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
std::atomic<SystemResolver> g_systemResolver{nullptr};  // tests stand in for getaddrinfo
std::atomic<bool> g_resolving{false};                   // a round of the system resolver runs

void resolveNames(const std::vector<std::string>& names) {
  const SystemResolver standIn = g_systemResolver.load();
  for (const std::string& name : names) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* res = nullptr;
    const int rc =
        standIn ? standIn(name.c_str(), nullptr, &hints, &res) : getaddrinfo(name.c_str(), nullptr, &hints, &res);
    if (rc != 0) continue;
    for (addrinfo* a = res; a; a = a->ai_next) {
      char text[16];
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
      qv_dns_store(0, name.c_str(), text);
    }
    if (!standIn) freeaddrinfo(res);
  }
}

}  // namespace

void qv_dns_system_resolver_for_tests(SystemResolver fn) { g_systemResolver = fn; }

void qv_dns_fallback() {
  qv_engine& e = qv_eng();
  if (!e.dns_pending || qv_now_ms() < e.dns_deadline) return;
  // One round at a time; names that become due meanwhile stay pending for the next.
  if (g_resolving.exchange(true)) return;
  e.dns_pending = false;
  std::vector<std::string> names;
  {
    std::lock_guard lock(e.lock);
    for (qv_dns_entry* d = e.dns_head; d && names.size() < 64; d = d->next)
      if (!d->answered) names.emplace_back(d->name);
  }
  // The system resolver takes as long as its configuration and modules make it (a nameserver that
  // never answers costs every try in turn): on a thread of its own, so that the TCP thread's
  // connects never wait for it. The round uses its own copies of the names and, under the engine
  // lock, the cache, so it may outlive the engine run that started it.
  try {
    std::thread([names = std::move(names)] {
      resolveNames(names);
      g_resolving = false;
    }).detach();
  } catch (const std::system_error&) {
    g_resolving = false;
    e.dns_pending = true;  // the next pass tries again
  }
}

void qv_dns_free_all() {
  qv_engine& e = qv_eng();
  std::lock_guard lock(e.lock);
  while (qv_dns_entry* d = e.dns_head) {
    e.dns_head = d->next;
    _hfree(d->name);
    _hfree(d);
  }
  for (qv_dns_query& q : e.dns_queries) q.live = false;
}
