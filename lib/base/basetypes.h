/*
 * Basic types shared by every module of the base library: the boolean type
 * with TRUE and FALSE, fixed-width integers, and the C/C++ linkage guards.
 */
#ifndef LMR_BASE_BASETYPES_H
#define LMR_BASE_BASETYPES_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
#define LMR_BASE_BEGIN_C extern "C" {
#define LMR_BASE_END_C }
#else
#define LMR_BASE_BEGIN_C
#define LMR_BASE_END_C
#endif

typedef bool Bool;
#ifndef TRUE
#define TRUE true
#endif
#ifndef FALSE
#define FALSE false
#endif

typedef int8_t int8;
typedef uint8_t uint8;
typedef int16_t int16;
typedef uint16_t uint16;
typedef int32_t int32;
typedef uint32_t uint32;
typedef int64_t int64;
typedef uint64_t uint64;

#if defined(__GNUC__)
#define LMR_PRINTF(fmtIdx, argIdx) __attribute__((format(printf, fmtIdx, argIdx)))
#define LMR_NORETURN __attribute__((noreturn))
#else
#define LMR_PRINTF(fmtIdx, argIdx)
#define LMR_NORETURN
#endif

#endif
