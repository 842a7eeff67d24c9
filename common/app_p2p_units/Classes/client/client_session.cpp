// The client's live session: its snapshot, its close and the last connect error. Every client unit
// uses these; they call none of them.
#include "client/client_internal.h"

// The lines of a close keep the tag of the connect unit, whose calls they answer.
static const char *const kFile = "client_connect";

bool client_session_snapshot(PeerClient *client, ClientSession *snapshot) {
  pthread_mutex_lock(&client->lock);
  bool ok = client_connected(client) && client->active_iface != NULL;
  if (ok) {
    snapshot->iface = client->active_iface;
    snapshot->session = client->connect_session;
    snapshot->generation = client->connect_generation;
  }
  pthread_mutex_unlock(&client->lock);
  return ok;
}

bool client_close_session(PeerClient *client) {
  if (client == NULL || !client_has_iface(client)) {
    CLIENT_LOG("P2P", kFile, "clientPtr:%ld error", client_handle(client));
    return false;
  }
  pthread_mutex_lock(&client->lock);
  if (!client_connected(client)) {
    pthread_mutex_unlock(&client->lock);
    CLIENT_LOG("P2P", kFile, "clientPtr:%ld connect_state:%d error", client_handle(client), 0);
    return false;
  }
  client_set_connected(client, 0);
  const p2pIfaceVtable *iface = client->active_iface;
  int64_t session = client->connect_session;
  pthread_mutex_unlock(&client->lock);
  iface->ForceClose(session);
  return true;
}

void client_store_connect_error(PeerClient *client, int code, int version) {
  client->last_connect_error_code = code;
  client->last_connect_error_version = version;
  uint64_t info = ((uint64_t)(uint32_t)version << 32) | (uint32_t)code;
  __atomic_store_n(&client->last_connect_error_info, info, __ATOMIC_RELEASE);
}
