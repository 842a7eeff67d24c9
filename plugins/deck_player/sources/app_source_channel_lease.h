#pragma once
/*
 * Leases of a client's shared data channels (2 and 3): the live source reads channel 2 for audio
 * only while nobody else claims it; a time-line source and outside callers (by request id) claim
 * the channels and make a reading live source yield. Clients on interface version 3 carry each
 * stream on its own connection: every claim there is granted at once.
 *
 * One process-wide list under one mutex; owners are compared by address and never dereferenced.
 */
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

bool app_source_channel_live_attach(uint64_t client, const void *live);
void app_source_channel_live_detach(uint64_t client, const void *live);
/* 0 while `live` owns channel 2 and no yield is asked; 1 otherwise. */
int app_source_channel_live_must_yield(uint64_t client, const void *live);
/* 1 granted, 0 wait (a live source was asked to yield), -1 refused. */
int app_source_channel_timeline_claim(uint64_t client, const void *timeline);
void app_source_channel_timeline_release(uint64_t client, const void *timeline);
int app_source_channel_external_claim(uint64_t client, uint64_t request_id);
bool app_source_channel_external_granted(uint64_t client, uint64_t request_id);
void app_source_channel_external_release(uint64_t client, uint64_t request_id);
/* The client is gone: its outside claims go with it (sources release their own). */
void app_source_channel_external_forget(uint64_t client);

/* Where the client's interface version comes from (client_interface_version by default); tests
 * put a stub here. Null restores the default. */
typedef int (*app_source_channel_version_fn)(uint64_t client);
void app_source_channel_set_version_fn(app_source_channel_version_fn fn);
/* Entries in the list (for tests). */
int app_source_channel_lease_count(void);

#ifdef __cplusplus
}
#endif
