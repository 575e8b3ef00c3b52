/*
 * Vorn: the compute back end of a terrain-generation application.
 *
 * The host loads the shared library (Vorn.AdaptiveCpp.HIP.so / .dll) and calls
 * these plain C functions. The device API comes first:
 *
 *   1. GetDevices lists the GPUs the library accepts; FreeDevices gives the
 *      array back.
 *   2. CreateSyclQueue makes a compute queue, either on the host processor
 *      ("cpu") or on the device a device string names:
 *
 *        kind word / backend / vendor / name / device_id_text
 *
 *      where the kind word is "GpuIntegrated" (kind 3) or "GpuDiscrete"
 *      (kind 4) and the other four parts are a DeviceRecord's strings. It also
 *      installs the callbacks through which the device API and asynchronous
 *      device errors report.
 *   3. Every operation takes the queue handle first.
 *   4. GetDeviceInfo / FreeDeviceInfo describe the queue's device;
 *      DestroySyclQueue ends the queue.
 *
 * The host calls one function at a time, on one thread. No function raises;
 * failures come back as null results, status codes and error messages.
 */
#ifndef VORN_VORN_H
#define VORN_VORN_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define VORN_API __declspec(dllimport)
#else
#define VORN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Records ------------------------------------------------------------ */

/*
 * The host's callbacks: eight function pointers (64 bytes). Every slot must
 * hold a callable function. Message strings are valid only during the call.
 */
typedef struct HostCallbacks {
  void (*progress)(double percent);       /* progress of the running operation */
  uint8_t (*cancel_requested)(void);      /* nonzero asks the operation to stop */
  void (*info)(const char* message);      /* informational message */
  void (*spare_message)(const char* message); /* never called */
  void (*error)(const char* message);     /* error message */
  void (*reserve_memory)(uint64_t bytes); /* host memory the operation will use */
  void (*release_memory)(uint64_t bytes); /* the operation ended; same count */
  void (*reserved)(void);                 /* never called */
} HostCallbacks;

/* DeviceRecord.kind */
enum {
  VORN_DEVICE_NONE = 0,           /* an unrecognised kind word (device strings only) */
  VORN_DEVICE_NATIVE_CPU = 1,     /* the processor, on the host back end "Native" */
  VORN_DEVICE_CPU = 2,            /* a processor on another back end */
  VORN_DEVICE_INTEGRATED_GPU = 3, /* shares memory with the host */
  VORN_DEVICE_DISCRETE_GPU = 4,
  VORN_DEVICE_OTHER = 5
};

/*
 * One device (56 bytes). The strings belong to the library until the record
 * is given back with FreeDevices (arrays from GetDevices) or FreeDeviceInfo
 * (records from GetDeviceInfo); all five are non-null.
 */
typedef struct DeviceRecord {
  char* label;             /* always "" */
  int32_t kind;            /* VORN_DEVICE_* */
  char* backend;           /* "HIP", "CUDA", "Level Zero", "OpenCL", "Native" or "Unknown" */
  char* vendor;
  char* name;
  char* device_id_text;    /* vendor identifier, decimal */
  uint8_t reserved;        /* always 0 */
  uint8_t driver_outdated; /* 1: the driver is too old; CreateSyclQueue refuses the device */
} DeviceRecord;

/* A compute queue, owned by the library; the host holds only the pointer. */
typedef struct VornQueue VornQueue;

/* ---- Device API --------------------------------------------------------- */

/*
 * Lists the accepted GPUs: *devices receives an array of *count records
 * (a valid array even when *count is 0), to be given back to FreeDevices.
 * When the devices cannot be enumerated, neither output is written.
 */
VORN_API void GetDevices(DeviceRecord** devices, int32_t* count);

/* Releases an array from GetDevices. NULL does nothing. */
VORN_API void FreeDevices(DeviceRecord* devices);

/*
 * Makes a queue for a device string ("cpu" or five '/'-separated parts) and
 * installs callbacks for the device API. NULL when no queue was made.
 */
VORN_API VornQueue* CreateSyclQueue(const char* device_string, const HostCallbacks* callbacks);

/*
 * Ends a queue. If its pinned host memory cannot be released, the failure is
 * reported through the error callback and the queue stays valid.
 */
VORN_API void DestroySyclQueue(VornQueue* queue);

/* The record of the queue's device, or NULL (with an error message). */
VORN_API DeviceRecord* GetDeviceInfo(VornQueue* queue);

/* Releases a record from GetDeviceInfo. NULL does nothing. */
VORN_API void FreeDeviceInfo(DeviceRecord* record);

/* ---- Operations ------------------------------------------------------- */

/*
 * Status of an operation: 0 done, 1 cancelled by the host, 2 not enough
 * device memory, 3 error.
 */
enum {
  VORN_DONE = 0,
  VORN_CANCELLED = 1,
  VORN_OUT_OF_DEVICE_MEMORY = 2,
  VORN_ERROR = 3
};

/* MedianFilter's parameters (12 bytes). */
typedef struct MedianFilterParameters {
  uint32_t size;       /* the grid is size x size cells */
  int32_t radius;      /* window radius in cells; values above 8 count as 8 */
  uint32_t iterations; /* number of filter passes */
} MedianFilterParameters;

/*
 * Median filter of a size x size grid, in place. Takes no callbacks. Returns
 * VORN_DONE when the filter has run; VORN_ERROR, with the grid untouched, for
 * a null queue, grid or parameters, a radius below 1, a size that is 0 or not
 * a multiple of 32, or a size whose square is 2^31 or more (above 46336);
 * VORN_OUT_OF_DEVICE_MEMORY when the device cannot hold the filter's scratch
 * grid; VORN_ERROR, with the grid as it was, when the device reports an error.
 */
VORN_API int32_t MedianFilter(VornQueue* queue, float* grid, const MedianFilterParameters* parameters);

/* ThermalShaper_Process's parameters (32 bytes). */
typedef struct ThermalShaperParameters {
  int32_t width;      /* columns of heights and mask */
  int32_t height;     /* rows of heights and mask */
  float terrain_size; /* divides the pyramid depth's argument; multiplies the columns in the cell ratio */
  float height_scale; /* cell ratio = height_scale / (columns x terrain_size) */
  float feature_size; /* pyramid depth = log2(width x feature_size / terrain_size) */
  float blend;        /* 0 returns the input heights, 1 the shaped heights */
  float strength;     /* >= 0 shapes the heights upside down, < 0 upright; magnitude weighs the passes */
  float detail_gain;  /* factor of the detail restored when a level is folded into the finer one */
} ThermalShaperParameters;

/*
 * Reshapes a height field in place: wears slopes that outweigh their
 * curvature and raises pits, on every level of a pyramid, then mixes the
 * result with the input by `blend`. mask (may be NULL; only read) scales the
 * wearing per cell. Returns VORN_DONE, VORN_OUT_OF_DEVICE_MEMORY or
 * VORN_ERROR; never VORN_CANCELLED.
 *
 * Refused with VORN_ERROR before any callback: a NULL queue, heights,
 * parameters or callbacks; a grid with no cell or 2^31 cells or more; and
 * parameters for which a finite height field can come back non-finite:
 *   - height_scale / (c x terrain_size), for c = 1 and c = width, and its
 *     reciprocal must be finite (so neither size may be 0, infinite or NaN);
 *   - blend must be finite;
 *   - detail_gain must be finite with |detail_gain| <= 1e6 (heights up to
 *     1e6 in magnitude stay finite).
 * feature_size and strength take any value.
 */
VORN_API int32_t ThermalShaper_Process(VornQueue* queue, float* heights, float* mask,
                                       const ThermalShaperParameters* parameters, const HostCallbacks* callbacks);

/* ThermalSimulation's parameters (44 bytes). */
typedef struct ThermalParameters {
  int32_t width;               /* columns of every grid */
  int32_t height;              /* rows of every grid */
  float amount;                /* length of the run: iterations per level are proportional to amount x 2560 */
  float weathering_rate;       /* rate factor of the weathering */
  float weathering_focus;      /* 0 uniform, 0.25 proportional to the slope, 1 only convex cells weather */
  float talus_angle;           /* angle of repose in degrees */
  float feature_size;          /* pyramid depth = log2(width x feature_size / terrain_size) */
  float terrain_size;          /* horizontal extent of the grid */
  float height_scale;          /* cell ratio = terrain_size / (columns x height_scale) */
  float removal_strength;      /* strength of the sediment removal by the removal map */
  uint8_t use_weathering_mask; /* nonzero: weathering_mask scales the weathered amount */
  uint8_t use_removal_map;     /* nonzero: removal_map drives sediment removal */
  uint8_t unused[2];           /* not read */
} ThermalParameters;

/*
 * Thermal weathering on a pyramid of the height field: rock on slopes
 * steeper than the talus weathers into loose material, which slides
 * downhill. heights is read and overwritten; sediment and weathering receive
 * the loose-material thickness and the accumulated weathering (their inputs
 * are ignored); weathering_mask and removal_map (each may be NULL, which
 * turns its option off) are only read; removal_map values belong in [0, 1].
 * Reports progress and honours cancel_requested: VORN_CANCELLED with a
 * complete height field. Returns VORN_DONE, VORN_CANCELLED,
 * VORN_OUT_OF_DEVICE_MEMORY or VORN_ERROR.
 *
 * Refused with VORN_ERROR before any callback: a NULL queue, heights,
 * sediment, weathering, parameters or callbacks; a grid with no cell or 2^31
 * cells or more; and parameters for which a finite height field can come
 * back non-finite:
 *   - terrain_size / (c x height_scale), for c = 1 and c = width, and its
 *     reciprocal must be finite (so neither may be 0, infinite or NaN);
 *   - weathering_rate must not be negative (NaN is taken as "weather up to
 *     the slope");
 *   - weathering_focus must be in [0, 1] (NaN acts as 0.25; +inf as
 *     "weather up to the slope");
 *   - removal_strength must be in [0, 1].
 * amount, talus_angle and feature_size take any value (a non-finite or
 * negative amount runs no iteration).
 */
VORN_API int32_t ThermalSimulation(VornQueue* queue, float* heights, float* sediment, float* weathering,
                                   float* weathering_mask, float* removal_map, const ThermalParameters* parameters,
                                   const HostCallbacks* callbacks);

#ifdef __cplusplus
}
#endif

#endif /* VORN_VORN_H */
