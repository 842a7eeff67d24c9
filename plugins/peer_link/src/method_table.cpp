/*
 * Adapts channel calls to the client_* functions by unpacking positional arguments and packing the
 * outcome into a reply value. A table built at compile time ties a method name to its adapter, and
 * findMethod looks it up by hash. Adapters run at once or on the pool read elements by position
 * without testing them, so ArgShape::fits must have accepted the list first. Those that run before
 * the handle test get the raw arguments instead. The client stays referenced by the caller or by
 * the TaskCall while an adapter works.
 */
#include "method_table.h"

#include <string>

#include "client/client_connect.h"
#include "client/client_io.h"
#include "plugin_common/method_table.h"
#include "plugin_common/platform_version.h"

namespace peer_link {

namespace {

using toolkit::EncodableList;
using toolkit::EncodableValue;

// Precondition: the method's shape covers element i with this kind. The index is unchecked and
// std::get throws on another kind. The reference points into the list, so a c_str() taken from it
// is good only while that list lives.
const std::string& text(const EncodableList& args, size_t i) { return std::get<std::string>(args[i]); }
int32_t int32At(const EncodableList& args, size_t i) { return std::get<int32_t>(args[i]); }

// --- before the handle test -------------------------------------------------------------------

void clientCreate(PluginState& state, const EncodableValue& arguments, toolkit::MethodResult& result) {
  // Too few arguments are answered with handle 0, the value for no client, rather than with an
  // error.
  const auto* args = arguments.getIf<EncodableList>();
  if (!args || args->size() < 2) {
    result.success(int64_t{0});
    return;
  }
  // An id that is not a string does not refuse the call; it reaches client_create as a null
  // pointer.
  const auto* deviceId = (*args)[0].getIf<std::string>();
  const auto* secondId = (*args)[1].getIf<std::string>();
  PeerClient* client = client_create(deviceId ? deviceId->c_str() : nullptr, secondId ? secondId->c_str() : nullptr);
  // The registry holds the reference the record was created with.
  state.add(toHandle(client));
  // A null client gives handle 0 here, and add() ignores 0, so a failed creation leaves no
  // registry entry.
  result.success(toHandle(client));
}

void clientDestroy(PluginState& state, const EncodableValue& arguments, toolkit::MethodResult& result) {
  const auto* args = arguments.getIf<EncodableList>();
  // The shape test is not run for this method, so a missing list, an empty one and a first element
  // of another kind all end up as a null handle.
  const int64_t* handle = args && !args->empty() ? (*args)[0].getIf<int64_t>() : nullptr;
  // remove() returns true to one caller only, and that caller takes over the registry's reference.
  // A second destroy of the same handle therefore skips this block, and the reference is not
  // dropped twice.
  if (handle && state.remove(*handle)) {
    ClientRef registry = ClientRef::adopt(*handle);
    // The disconnect needs a valid record, so it comes while the adopted reference is held. The
    // reference goes at the end of this block, before the reply.
    client_disconnect(registry.get());
  }
  // The reply is the string "true", not a bool, and it is the same for a handle that was unknown
  // or already destroyed.
  result.success("true");
}

void platformVersion(PluginState&, const EncodableValue&, toolkit::MethodResult& result) {
  result.success(plugin_common::PlatformVersion());
}

// --- at once ----------------------------------------------------------------------------------

EncodableValue connectBreak(PeerClient* client, const EncodableList&) {
  client_connect_break(client);
  return true;
}

EncodableValue disconnect(PeerClient* client, const EncodableList&) { return client_disconnect(client); }

EncodableValue setVuid(PeerClient* client, const EncodableList& args) {
  return client_setvuid(client, text(args, 1).c_str());
}

EncodableValue changeId(PeerClient* client, const EncodableList& args) {
  return client_change_id(client, text(args, 1).c_str());
}

EncodableValue checkBuffer(PeerClient* client, const EncodableList& args) {
  int writeSize = 0;
  int readSize = 0;
  const int8_t result = client_check_buffer(client, int32At(args, 1), &writeSize, &readSize);
  // The three numbers travel as int32 in a fixed order: result, write size, read size. Both sizes
  // start at 0, so they have a defined value even if the client function leaves them alone.
  return EncodableList{int32_t{result}, int32_t{writeSize}, int32_t{readSize}};
}

EncodableValue checkMode(PeerClient* client, const EncodableList&) {
  int mode = 0;
  const bool result = client_check_connect_mode(client, &mode);
  return EncodableList{result, int32_t{mode}};
}

EncodableValue write(PeerClient* client, const EncodableList& args) {
  // Bound by reference, so the bytes are not copied; they belong to the argument list, which
  // outlives this call. Element 2 holds the data, while elements 1 and 3 are the plain numbers
  // around it.
  const auto& data = std::get<std::vector<uint8_t>>(args[2]);
  return int32_t{client_write(client, int32At(args, 1), data.data(), unsigned(data.size()), int32At(args, 3))};
}

EncodableValue devInfo(PeerClient* client, const EncodableList& args) {
  return int32_t{client_dev_info(client, text(args, 1).c_str(), text(args, 2).c_str())};
}

// --- pool tasks -------------------------------------------------------------------------------

EncodableValue login(TaskCall& call) {
  // The strings come from the task's own copy of the arguments, so the pointers stay good on the
  // pool thread after the channel call has returned.
  return client_login(call.client.get(), text(call.args, 1).c_str(), text(call.args, 2).c_str());
}

EncodableValue writeCgi(TaskCall& call) {
  return client_write_cgi(call.client.get(), text(call.args, 1).c_str(), int32At(call.args, 2));
}

EncodableValue writeCgiNvr(TaskCall& call) {
  return client_write_cgi_nvr(call.client.get(), text(call.args, 1).c_str(), int32At(call.args, 2));
}

EncodableValue sendBinaryFile(TaskCall& call) {
  return client_send_binary_file(call.client.get(), text(call.args, 1).c_str(), int32At(call.args, 2));
}

// The specs need static storage because the method table keeps their addresses. The prefix and the
// handle form the pool tag, so a login on handle 4096 is tagged "client_login_task-4096".
constexpr TaskSpec kConnectTask{"client_connect_task-", "Connection canceled", "连接已取消", false, connectTask};
constexpr TaskSpec kLoginTask{"client_login_task-", "client_login canceled", "登录已取消", false, login};
constexpr TaskSpec kWriteCgiTask{"client_write_cig_task-", "client_write_cig canceled", "client_write_cig已取消", false,
                                 writeCgi};
constexpr TaskSpec kWriteCgiNvrTask{"client_write_cig_nvr_task-", "client_write_cig_nvr canceled",
                                    "client_write_cig_nvr已取消", false, writeCgiNvr};
// The one spec with cancelLeavesRegistry set: a cancelled file transfer leaves the client
// registered, while cancelling one of the other tasks also takes its handle out.
constexpr TaskSpec kSendFileTask{"client_send_binary_file_task-", "client_send_binary_file canceled", "文件发送已取消",
                                 true, sendBinaryFile};

using K = ArgKind;

// The hash is computed from the same literal as the name, so the two cannot drift apart. The
// function pointers stay null until one of the helpers below sets the one that matches `run`.
constexpr MethodSpec method(const char* name, Run run, ArgShape shape) {
  return MethodSpec{name, methodHash(name), run, shape};
}
// The shape stays empty because these calls are dispatched before it would be tested.
constexpr MethodSpec whole(const char* name, void (*fn)(PluginState&, const EncodableValue&, toolkit::MethodResult&)) {
  MethodSpec spec = method(name, Run::beforeHandle, {});
  spec.whole = fn;
  return spec;
}
constexpr MethodSpec now(const char* name, ArgShape shape, EncodableValue (*fn)(PeerClient*, const EncodableList&)) {
  MethodSpec spec = method(name, Run::now, shape);
  spec.now = fn;
  return spec;
}
constexpr MethodSpec task(const char* name, ArgShape shape, const TaskSpec& taskSpec) {
  MethodSpec spec = method(name, Run::task, shape);
  spec.task = &taskSpec;
  return spec;
}

// Element 0 is the handle in every shape below. Kinds marked `any` in client_connect are optional
// values: connectTask tests element 3 itself and falls back to a default, and it also looks for an
// element 4 that the shape does not mention. A shape has room for four kinds, so `count` must not
// exceed 4.
constexpr plugin_common::MethodTable kMethods{std::array{
    whole("client_create", clientCreate),
    whole("client_destroy", clientDestroy),
    whole("getPlatformVersion", platformVersion),
    task("client_connect", {4, {K::int64, K::any, K::string, K::any}}, kConnectTask),
    now("client_connect_break", {1, {K::int64}}, connectBreak),
    now("client_disconnect", {1, {K::int64}}, disconnect),
    task("client_login", {3, {K::int64, K::string, K::string}}, kLoginTask),
    now("client_setvuid", {2, {K::int64, K::string}}, setVuid),
    now("client_change_id", {2, {K::int64, K::string}}, changeId),
    now("client_check_buffer", {2, {K::int64, K::int32}}, checkBuffer),
    now("client_check_mode", {1, {K::int64}}, checkMode),
    now("client_write", {4, {K::int64, K::int32, K::bytes, K::int32}}, write),
    now("client_dev_info", {3, {K::int64, K::string, K::string}}, devInfo),
    task("client_write_cig", {3, {K::int64, K::string, K::int32}}, kWriteCgiTask),
    task("client_write_cig_nvr", {3, {K::int64, K::string, K::int32}}, kWriteCgiNvrTask),
    task("client_send_binary_file", {3, {K::int64, K::string, K::int32}}, kSendFileTask),
}};
// Lookup goes by hash alone, so two names with one hash could not be told apart; a clash stops the
// build instead.
static_assert(kMethods.hashesDistinct(), "two method names of peer_link_channel share a hash");

// Kinds must match exactly, with no conversion: an int32 does not pass for an int64. `any` accepts
// whatever is there, a null value included.
bool kindFits(ArgKind kind, const EncodableValue& value) {
  switch (kind) {
    case ArgKind::any:
      return true;
    case ArgKind::int32:
      return value.is<int32_t>();
    case ArgKind::int64:
      return value.is<int64_t>();
    case ArgKind::string:
      return value.is<std::string>();
    case ArgKind::bytes:
      return value.is<std::vector<uint8_t>>();
  }
  // Reached only for a value outside the enumerators; it refuses the call.
  return false;
}

}  // namespace

// Extra elements are ignored. For client_connect (count 4) a list of five passes if its first four
// fit, and a list of three fails on size before an element is read.
bool ArgShape::fits(const EncodableList& args) const {
  if (args.size() < count) return false;
  for (size_t i = 0; i < count; ++i)
    if (!kindFits(kinds[i], args[i])) return false;
  return true;
}

const MethodSpec* findMethod(uint32_t hash) { return kMethods.find(hash); }

}  // namespace peer_link
