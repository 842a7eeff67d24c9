/*
 * Sends a whole file to the peer over the file channel: a 20-byte header with magic, size and
 * CRC-32, then the content in blocks of up to 64 KiB. client_send_binary_file reads the file once
 * for the checksum and again for sending, and holds file_lock throughout the transfer so that two
 * files do not mix on the channel. Before each block wait_for_room holds back until the queue has
 * drained.
 */
#include "client/client_io.h"

#include "client/client_internal.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *const kFile = "client_file";

static const uint32_t FILE_MAGIC = 0xA916AB56u;

enum {
  FILE_HEADER_SIZE = 20,
  FILE_BLOCK = 65536,
  FILE_QUEUE_MAX = 524288,
  FILE_WRITE_TIMEOUT_MS = 100,
  FILE_POLL_MS = 10,
};

typedef struct Crc32Table {
  uint32_t entry[256];
} Crc32Table;

// Each entry is the CRC step for one byte value, done bit by bit: 128 shifts down to 1 in seven
// steps, and the eighth gives 0xEDB88320.
static Crc32Table crc32_table_make(void) {
  Crc32Table table;
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table.entry[i] = c;
  }
  return table;
}

// IEEE 802.3, reflected polynomial 0xEDB88320.
static uint32_t crc32_update(uint32_t crc, const uint8_t *data, size_t length) {
  static const Crc32Table table = crc32_table_make();
  for (size_t i = 0; i < length; ++i) crc = table.entry[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

int file_crc32(FILE *file, uint32_t *crc) {
  if (file == NULL || crc == NULL) return -1;
  long position = ftell(file);
  if (position < 0) return -2;
  if (fseek(file, 0, SEEK_SET) != 0) return -3;
  uint8_t block[4096];
  // Starts from all ones and is inverted at the end, so an empty file yields 0. The file position
  // is put back afterwards.
  uint32_t value = 0xFFFFFFFFu;
  size_t n;
  while ((n = fread(block, 1, sizeof block, file)) > 0) value = crc32_update(value, block, n);
  if (ferror(file)) {
    clearerr(file);
    fseek(file, position, SEEK_SET);
    return -4;
  }
  if (fseek(file, position, SEEK_SET) != 0) return -5;
  *crc = value ^ 0xFFFFFFFFu;
  return 0;
}

static void put_le32(uint8_t *at, uint32_t value) {
  at[0] = (uint8_t)value;
  at[1] = (uint8_t)(value >> 8);
  at[2] = (uint8_t)(value >> 16);
  at[3] = (uint8_t)(value >> 24);
}

// Waits until channel 6 has room for another block: at most about 512 KiB stay queued.
static bool wait_for_room(PeerClient *client, int timeoutSeconds) {
  long waited = 0;
  for (;;) {
    int queued = 0, readable = 0;
    int c = client_check_buffer(client, CLIENT_CHANNEL_FILE, &queued, &readable);
    if (c == 0 && queued < FILE_QUEUE_MAX) return true;
    // A positive result, -102 or a full queue is worth another try; other errors end the wait at
    // once. The timeout applies to each block, not to the whole file: 5 seconds allow 500 sleeps
    // of 10 ms.
    if (c > 0 || c == -102 || (c == 0 && queued >= FILE_QUEUE_MAX)) {
      waited += FILE_POLL_MS;
      if (waited > (long)timeoutSeconds * 1000) return false;
      usleep(FILE_POLL_MS * 1000);
      continue;
    }
    return false;
  }
}

static bool send_file(PeerClient *client, FILE *file, uint8_t *buffer, const uint8_t header[FILE_HEADER_SIZE],
                      int timeoutSeconds) {
  if (client_write_internal(client, CLIENT_CHANNEL_FILE, header, FILE_HEADER_SIZE, FILE_WRITE_TIMEOUT_MS, 0) !=
      FILE_HEADER_SIZE)
    return false;
  if (fseek(file, 0, SEEK_SET) != 0) return false;
  size_t n;
  while ((n = fread(buffer, 1, FILE_BLOCK, file)) > 0) {
    if (!wait_for_room(client, timeoutSeconds)) return false;
    if (client_write_internal(client, CLIENT_CHANNEL_FILE, buffer, (unsigned)n, FILE_WRITE_TIMEOUT_MS, 0) != (int)n)
      return false;
  }
  // fread returns 0 both at the end and on an error, and ferror tells them apart. An empty file
  // succeeds with the header alone.
  return !ferror(file);
}

bool client_send_binary_file(PeerClient *client, const char *pathUtf8, int timeoutSeconds) {
  if (client == NULL || pathUtf8 == NULL || pathUtf8[0] == '\0' || timeoutSeconds <= 0) return false;
  ClientSession snapshot;
  if (!client_session_snapshot(client, &snapshot)) return false;
  FILE *file = fopen(pathUtf8, "rb");
  if (file == NULL) {
    CLIENT_LOG("P2P", kFile, "binary file open failed path:%s", pathUtf8);
    return false;
  }
  struct stat st;
  if (fstat(fileno(file), &st) != 0) {
    fclose(file);
    return false;
  }
  long long size = (long long)st.st_size;
  // The header has four bytes for the size, so 4294967295 is the largest that fits.
  if (size < 0 || size > 4294967295LL) {
    CLIENT_LOG("P2P", kFile, "binary file size invalid:%lld", size);
    fclose(file);
    return false;
  }
  uint8_t *buffer = (uint8_t *)malloc(FILE_BLOCK);
  uint32_t crc = 0;
  if (buffer == NULL || file_crc32(file, &crc) != 0) {
    free(buffer);
    fclose(file);
    return false;
  }
  // Magic at 0, size at 6 and CRC at 16, all little-endian; bytes 4 to 5 and 10 to 15 stay zero.
  uint8_t header[FILE_HEADER_SIZE] = {0};
  put_le32(header, FILE_MAGIC);
  put_le32(header + 6, (uint32_t)size);
  put_le32(header + 16, crc);
  pthread_mutex_lock(&client->file_lock);
  bool ok = send_file(client, file, buffer, header, timeoutSeconds);
  pthread_mutex_unlock(&client->file_lock);
  fclose(file);
  free(buffer);
  CLIENT_LOG("P2P", kFile, "client_send_binary_file result:%d", ok ? 1 : 0);
  return ok;
}
