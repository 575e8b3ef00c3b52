/*
 * The public header compiled as C, and the device API called through it the
 * way a C host does: list the devices, open the processor queue, describe it,
 * close it. Exits with 0 when every check passes.
 */
#include "vorn/vorn.h"

#include <stdio.h>
#include <string.h>

static int failures = 0;

#define CHECK(condition)                                             \
  do {                                                               \
    if (!(condition)) {                                              \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                    \
    }                                                                \
  } while (0)

static void ignore_progress(double percent) { (void)percent; }
static uint8_t never_cancel(void) { return 0; }
static void ignore_message(const char* message) { (void)message; }
static void ignore_memory(uint64_t bytes) { (void)bytes; }
static void ignore_reserved(void) {}

static int errors_seen = 0;
static void count_error(const char* message) {
  (void)message;
  ++errors_seen;
}

/* A few rocks on an 8 x 8 slope: done, mask follows ids; a NULL record is refused. */
static void check_debris(VornQueue* queue, const HostCallbacks* callbacks) {
  float heights[64], ids[64], mask[64], trace[64];
  DebrisParameters p;
  int i;
  memset(&p, 0, sizeof p);
  CHECK(sizeof(DebrisParameters) == 48);
  CHECK(offsetof(DebrisParameters, seed) == 44);
  p.resolution = 8;
  p.terrain_size = 8.0f;
  p.height_scale = 1.0f;
  p.particle_count = 5;
  p.max_radius = 2.0f;
  p.min_radius = 0.5f;
  p.friction = 0.2f;
  p.restitution = 0.5f;
  p.seed = 7;
  for (i = 0; i < 64; ++i) {
    heights[i] = 0.5f * (float)(i % 8);
    ids[i] = mask[i] = trace[i] = -1.0f;
  }
  CHECK(DebrisSimulation(queue, heights, ids, mask, trace, &p, callbacks) == VORN_DONE);
  for (i = 0; i < 64; ++i) CHECK(mask[i] == (ids[i] > 0.0f ? 1.0f : 0.0f));
  CHECK(DebrisSimulation(queue, heights, ids, mask, trace, NULL, callbacks) == VORN_ERROR);
}

int main(void) {
  const HostCallbacks callbacks = {ignore_progress, never_cancel,  ignore_message, ignore_message,
                                   count_error,     ignore_memory, ignore_memory,  ignore_reserved};
  DeviceRecord* devices = NULL;
  int32_t count = -1;
  VornQueue* queue;
  DeviceRecord* info;

  CHECK(sizeof(DeviceRecord) == 56);
  CHECK(offsetof(DeviceRecord, driver_outdated) == 49);
  CHECK(sizeof(HostCallbacks) == 64);

  /* The host processor is never listed: an empty, valid array. */
  GetDevices(&devices, &count);
  CHECK(devices != NULL);
  CHECK(count == 0);
  FreeDevices(devices);
  FreeDevices(NULL);

  CHECK(CreateSyclQueue("CPU", &callbacks) == NULL);
  queue = CreateSyclQueue("cpu", &callbacks);
  CHECK(queue != NULL);
  if (queue != NULL) {
    info = GetDeviceInfo(queue);
    CHECK(info != NULL);
    if (info != NULL) {
      CHECK(info->kind == VORN_DEVICE_NATIVE_CPU);
      CHECK(strcmp(info->backend, "Native") == 0);
      CHECK(strcmp(info->label, "") == 0);
      CHECK(info->reserved == 0 && info->driver_outdated == 0);
      FreeDeviceInfo(info);
    }
    check_debris(queue, &callbacks);
    DestroySyclQueue(queue);
  }
  CHECK(GetDeviceInfo(NULL) == NULL);
  DestroySyclQueue(NULL);
  FreeDeviceInfo(NULL);
  CHECK(errors_seen == 0);

  if (failures == 0) printf("C host: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
