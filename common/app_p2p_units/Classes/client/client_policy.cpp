// Connect blocking and the qualification probe as far as connect, I/O and CGI consult them. The
// table of blocked ids is only read here; the exports that fill it, the policy close and the
// probe's arming come with the traffic and blocking exports.
#include "client/client_connect.h"
#include "client/client_internal.h"

#include <stdio.h>
#include <string.h>

static const char *const kFile = "client_policy";

enum { BLOCKED_ID_SLOTS = 512, BLOCKED_ID_SIZE = 64 };

pthread_mutex_t g_blocked_mutex = PTHREAD_MUTEX_INITIALIZER;
static char g_blocked_ids[BLOCKED_ID_SLOTS][BLOCKED_ID_SIZE];
static size_t g_blocked_count = 0;

static int blocked_id_index(const char *id)
{
    for (size_t i = 0; i < g_blocked_count; ++i) {
        if (strncmp(g_blocked_ids[i], id, BLOCKED_ID_SIZE) == 0)
            return (int)i;
    }
    return -1;
}

bool client_policy_blocks(PeerClient *client)
{
    if (__atomic_load_n(&client->probe_armed, __ATOMIC_ACQUIRE))
        return client_now_ms() >= client->probe_deadline_ms;
    if (client->vuid[0] != '\0' && blocked_id_index(client->vuid) >= 0)
        return true;
    if (blocked_id_index(client->did) >= 0)
        return true;
    return client->did2[0] != '\0' && blocked_id_index(client->did2) >= 0;
}

bool client_probe_blocks(PeerClient *client, int channel, bool commandFlag)
{
    if (!__atomic_load_n(&client->probe_armed, __ATOMIC_ACQUIRE))
        return false;
    if (channel != 0 || !commandFlag)
        return true;
    pthread_mutex_lock(&client->lock);
    bool expired = client_now_ms() >= client->probe_deadline_ms;
    pthread_mutex_unlock(&client->lock);
    return expired;
}

// The policy close is not part of this build yet: nothing is queued.
bool client_enforce_connect_block_async(PeerClient *client)
{
    CLIENT_LOG("P2P", kFile, "clientPtr:%llu policy close async enqueue failed: not available",
               (unsigned long long)(uintptr_t)client);
    return false;
}

// Until the asynchronous probe disconnect exists, the probe's disconnect runs on the caller's
// thread; its effect is the same.
bool client_disconnect_qualification_probe_async(PeerClient *client)
{
    return client_disconnect_internal(client, 1);
}

void client_mask_text(const char *text, char *out, size_t outSize)
{
    if (out == NULL || outSize == 0)
        return;
    if (text == NULL) {
        snprintf(out, outSize, "(null)");
        return;
    }
    size_t n = strlen(text);
    size_t shown = n > 8 ? 4 : 0;
    snprintf(out, outSize, "%.*s***(%zu)", (int)shown, text, n);
}
