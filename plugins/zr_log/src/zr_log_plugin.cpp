/*
 * Turns calls on the method channel into calls on the C log core and the connection-record file. A
 * call's name is looked up in a table, and the handler found there checks the argument types
 * before it touches any native state, then answers through the result it was given. The handlers
 * keep no state of their own: threshold, module switches and record file live behind the C
 * functions. Registration connects the method handler, the plugin object and the event stream to
 * one registrar.
 */
#include "zr_log_plugin.h"

#include <string>

#include "line_output.h"
#include "zr_log/zr_log.h"

namespace {

using toolkit::EncodableList;
using toolkit::EncodableValue;
using toolkit::MethodResult;

constexpr const char* kInvalid = "invalid_arguments";

// Goes straight to the output, past the threshold and the module switches, so these lines appear
// at any level. The newline is added here because writeText takes whole lines.
void printLine(const std::string& line) { zr_log::writeText((line + "\n").c_str()); }

// The two names every module method starts with; false after answering the error.
bool readModuleNames(const EncodableValue& arguments, MethodResult& result, const EncodableList*& list,
                     const std::string*& plugin, const std::string*& module) {
  // The three outputs may be used only after a true return. On false the error is already
  // answered, so a caller must return without answering again.
  list = arguments.getIf<EncodableList>();
  if (!list || list->size() < 2) {
    result.error(kInvalid, "plugin and module are required");
    return false;
  }
  plugin = (*list)[0].getIf<std::string>();
  module = (*list)[1].getIf<std::string>();
  if (!plugin || !module || plugin->empty() || module->empty()) {
    result.error(kInvalid, "plugin and module must be non-empty strings");
    return false;
  }
  return true;
}

void setLevel(const EncodableValue& arguments, MethodResult& result) {
  if (const int32_t* level = arguments.getIf<int32_t>()) {
    printLine("zr_print_set_level: " + std::to_string(*level));
    zr_print_set_level(*level);
  }
  result.success(true);
}

void setModuleEnabled(const EncodableValue& arguments, MethodResult& result) {
  const EncodableList* list;
  const std::string *plugin, *module;
  if (!readModuleNames(arguments, result, list, plugin, module)) return;
  if (list->size() < 3) {
    result.error(kInvalid, "enabled is required");
    return;
  }
  const bool* enabled = (*list)[2].getIf<bool>();
  if (!enabled) {
    result.error(kInvalid, "enabled must be bool");
    return;
  }
  // The core's return value decides the answer: a module registered as not allowed stays off and
  // returns 0, so a request to enable it answers false.
  result.success(zr_log_set_module_enabled(plugin->c_str(), module->c_str(), *enabled) != 0);
}

void isModuleEnabled(const EncodableValue& arguments, MethodResult& result) {
  const EncodableList* list;
  const std::string *plugin, *module;
  if (!readModuleNames(arguments, result, list, plugin, module)) return;
  // Asking also registers: names not seen before get an allowed, enabled record, so the answer for
  // them is true.
  result.success(zr_log_is_module_enabled(plugin->c_str(), module->c_str()) != 0);
}

void setRecordFile(const EncodableValue& arguments, MethodResult& result) {
  const auto* list = arguments.getIf<EncodableList>();
  // A missing list, a short list and a wrong element type all end as a null pointer, so one check
  // below covers them.
  const std::string* path = list && list->size() >= 2 ? (*list)[0].getIf<std::string>() : nullptr;
  const std::string* content = list && list->size() >= 2 ? (*list)[1].getIf<std::string>() : nullptr;
  if (!path || !content) {
    result.error(kInvalid, "path and template must be strings");
    return;
  }
  printLine("zr_p2p_set_file2: path=" + *path + ", jsonContent=" + *content);
  // The template is replaced on each call, but the path counts only until a file has been opened;
  // later paths are ignored.
  zr_p2p_set_file2(path->c_str(), content->c_str());
  result.success(true);
}

void resetRecordFile(const EncodableValue&, MethodResult& result) {
  printLine("log zr_p2p_file_reset");
  // Empties the open file and keeps it open for further records; without an open file it does
  // nothing.
  zr_p2p_reset();
  result.success(true);
}

void flushRecordFile(const EncodableValue&, MethodResult& result) {
  printLine("log zr_p2p_file_flash");
  zr_p2p_fileFlash();
  result.success(true);
}

struct Method {
  const char* name;
  void (*handle)(const EncodableValue& arguments, MethodResult& result);
};

const Method kMethods[] = {
    {"zr_log_set_level", setLevel},
    {"zr_log_set_module_enabled", setModuleEnabled},
    {"zr_log_is_module_enabled", isModuleEnabled},
    {"zr_p2p_file_path", setRecordFile},
    {"zr_p2p_file_reset", resetRecordFile},
    {"zr_p2p_file_flash", flushRecordFile},
};

}  // namespace

void ZrLogPlugin::handleMethodCall(const toolkit::MethodCall& call, std::unique_ptr<MethodResult> result) {
  for (const Method& method : kMethods) {
    if (call.method == method.name) {
      // The result is owned by this call and destroyed when it returns, so a handler must answer
      // before returning and must not keep the reference.
      method.handle(call.arguments, *result);
      return;
    }
  }
  result->notImplemented();
}

std::unique_ptr<toolkit::StreamHandlerError> ZrLogPlugin::MyStreamHandler::onListen(
    const EncodableValue&, std::unique_ptr<toolkit::EventSink> events) {
  listening = true;
  // Takes ownership of the sink; a second listen without a cancel replaces, and so destroys, the
  // earlier one.
  sink = std::move(events);
  return nullptr;
}

std::unique_ptr<toolkit::StreamHandlerError> ZrLogPlugin::MyStreamHandler::onCancel(const EncodableValue&) {
  listening = false;
  sink.reset();
  return nullptr;
}

extern "C" TOOLKIT_PLUGIN_EXPORT void ZrLogPluginCApiRegisterWithRegistrar(ToolkitPluginRegistrarRef ref) {
  toolkit::PluginRegistrar* registrar = toolkit::PluginRegistrar::fromRef(ref);
  if (!registrar) return;
  toolkit::MethodChannel methods(registrar->messenger(), "zr_log/method");
  // The handler is a static function, so it needs no plugin instance and can be set before one
  // exists.
  methods.setMethodCallHandler(&ZrLogPlugin::handleMethodCall);
  registrar->addPlugin(std::make_unique<ZrLogPlugin>());
  toolkit::EventChannel events(registrar->messenger(), "zr_log/event");
  events.setStreamHandler(std::make_unique<ZrLogPlugin::MyStreamHandler>());
}
