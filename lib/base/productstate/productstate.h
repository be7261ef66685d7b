/*
 * The identity of the product the library runs in: product code, name,
 * version text, build number and capability mask. Set once (directly or from
 * the "key=value;" text form); unset fields answer built-in defaults.
 */
#ifndef LMR_BASE_PRODUCTSTATE_H
#define LMR_BASE_PRODUCTSTATE_H

#include "basetypes.h"

LMR_BASE_BEGIN_C

/* Fields of the text form. */
#define PRODUCTINFO_PRODUCT 0x1
#define PRODUCTINFO_NAME 0x2
#define PRODUCTINFO_VERSION 0x4
#define PRODUCTINFO_BUILDNUMBER 0x8
#define PRODUCTINFO_CAPABILITIES 0x10

/* Stores the identity once; a second call is ignored with a warning. */
void ProductState_Set(uint32 product, const char *name, const char *version,
                      uint32 buildNumber, uint64 capabilities);
uint32 ProductState_Product(void);
Bool ProductState_IsProduct(uint32 productMask);
const char *ProductState_Name(void);
const char *ProductState_Version(void);
uint32 ProductState_BuildNumber(void);
uint64 ProductState_Capabilities(void);
/* Texts kept by the module for the life of the process. */
const char *ProductState_FullVersion(void);
const char *ProductState_BuildText(void);
const char *ProductState_RegistryPath(void);
/* A new text for the caller. */
char *ProductState_RegistryPathFor(const char *productName);
void ProductState_VersionNumbers(uint32 *major, uint32 *minor, uint32 *patch);
/* The selected fields as "key=value;" (a new text). */
char *ProductState_Serialize(uint32 flags);
/* Sets the identity from the text form; answers the fields read. */
uint32 ProductState_Deserialize(const char *text);

LMR_BASE_END_C

#endif
