#include "p2p/p2p_config.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One loaded settings object with the storage its C view points into. Replaced objects are kept:
// callers may still hold pointers into them.
struct ConfigStore {
    p2p_config view{};
    std::vector<std::string> strings;
    std::vector<p2p_init_row> rows;
    std::string defaultInit;
};

std::mutex g_mutex;
std::atomic<const ConfigStore *> g_current{nullptr};
std::vector<const ConfigStore *> g_retired;

void copyText(char *dst, size_t size, const std::string &text)
{
    std::snprintf(dst, size, "%s", text.c_str());
}

bool readPrefixSet(const nlohmann::json &doc, const char *key, p2p_prefix_set &set)
{
    auto it = doc.find(key);
    if (it == doc.end())
        return true;
    if (!it->is_array() || it->size() > P2P_PREFIX_SET_MAX)
        return false;
    set.count = 0;
    for (const auto &item : *it) {
        if (!item.is_string() || item.get<std::string>().empty() || item.get<std::string>().size() > 7)
            return false;
        copyText(set.prefix[set.count++], sizeof set.prefix[0], item.get<std::string>());
    }
    return true;
}

ConfigStore *defaults()
{
    auto *store = new ConfigStore();
    p2p_config &c = store->view;
    c.default_init_string = "";
    c.engine_prefixes.count = 1;
    copyText(c.engine_prefixes.prefix[0], sizeof c.engine_prefixes.prefix[0], "TEST");
    copyText(c.direct_prefix, sizeof c.direct_prefix, "DSKT");
    copyText(c.direct_host, sizeof c.direct_host, "10.10.10.1");
    c.direct_port = 15203;
    copyText(c.fallback_user, sizeof c.fallback_user, "admin");
    return store;
}

ConfigStore *parse(const std::string &text)
{
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return nullptr;
    ConfigStore *store = defaults();
    p2p_config &c = store->view;
    bool ok = true;
    if (auto it = doc.find("init_strings"); it != doc.end()) {
        ok = it->is_array();
        if (ok) {
            store->strings.reserve(it->size());
            for (const auto &row : *it) {
                if (!row.is_object() || !row.contains("prefix") || !row.contains("init_string") ||
                    !row["prefix"].is_string() || !row["init_string"].is_string()) {
                    ok = false;
                    break;
                }
                std::string prefix = row["prefix"].get<std::string>();
                if (prefix.empty() || prefix.size() > 7) {
                    ok = false;
                    break;
                }
                store->strings.push_back(row["init_string"].get<std::string>());
                p2p_init_row r{};
                copyText(r.prefix, sizeof r.prefix, prefix);
                store->rows.push_back(r);
            }
            for (size_t i = 0; ok && i < store->rows.size(); ++i)
                store->rows[i].init_string = store->strings[i].c_str();
        }
    }
    auto text_of = [&](const char *key, char *dst, size_t size) {
        auto it = doc.find(key);
        if (it == doc.end())
            return;
        if (!it->is_string() || it->get<std::string>().size() >= size) {
            ok = false;
            return;
        }
        copyText(dst, size, it->get<std::string>());
    };
    if (auto it = doc.find("default_init_string"); it != doc.end()) {
        if (it->is_string())
            store->defaultInit = it->get<std::string>();
        else
            ok = false;
    }
    ok = ok && readPrefixSet(doc, "v2_prefixes", c.v2_prefixes) &&
         readPrefixSet(doc, "engine_prefixes", c.engine_prefixes) &&
         readPrefixSet(doc, "lan_scan_prefixes", c.lan_scan_prefixes);
    text_of("direct_prefix", c.direct_prefix, sizeof c.direct_prefix);
    text_of("direct_host", c.direct_host, sizeof c.direct_host);
    text_of("fallback_user", c.fallback_user, sizeof c.fallback_user);
    text_of("fallback_password", c.fallback_password, sizeof c.fallback_password);
    if (auto it = doc.find("direct_port"); it != doc.end()) {
        if (it->is_number_unsigned() && it->get<uint64_t>() >= 1 && it->get<uint64_t>() <= 65535)
            c.direct_port = (uint16_t)it->get<uint64_t>();
        else
            ok = false;
    }
    if (!ok) {
        delete store;
        return nullptr;
    }
    c.init_count = store->rows.size();
    c.init_rows = store->rows.data();
    c.default_init_string = store->defaultInit.c_str();
    return store;
}

bool readFile(const std::string &path, std::string &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

std::string defaultPath()
{
    if (const char *env = std::getenv("TWK_P2P_UNITS_CONFIG"); env != nullptr && env[0] != '\0')
        return env;
    std::string base;
    if (const char *appdata = std::getenv("APPDATA"); appdata != nullptr && appdata[0] != '\0')
        base = appdata;
    else if (const char *xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] != '\0')
        base = xdg;
    else if (const char *home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
        base = std::string(home) + "/.config";
    else
        return {};
    return base + "/Tarnwick Vaviviz/p2p_units.json";
}

void install(const ConfigStore *store)
{
    const ConfigStore *old = g_current.exchange(store);
    if (old != nullptr)
        g_retired.push_back(old);
}

} // namespace

const p2p_config *p2p_config_get(void)
{
    const ConfigStore *store = g_current.load(std::memory_order_acquire);
    if (store != nullptr)
        return &store->view;
    std::lock_guard<std::mutex> lock(g_mutex);
    store = g_current.load();
    if (store == nullptr) {
        std::string text;
        std::string path = defaultPath();
        const ConfigStore *loaded = nullptr;
        if (!path.empty() && readFile(path, text))
            loaded = parse(text);
        install(loaded != nullptr ? loaded : defaults());
        store = g_current.load();
    }
    return &store->view;
}

int p2p_config_load_text(const char *json)
{
    if (json == nullptr)
        return -2;
    const ConfigStore *store = parse(json);
    if (store == nullptr)
        return -2;
    std::lock_guard<std::mutex> lock(g_mutex);
    install(store);
    return 0;
}

int p2p_config_load_file(const char *path)
{
    std::string text;
    if (path == nullptr || !readFile(path, text))
        return -1;
    return p2p_config_load_text(text.c_str());
}
