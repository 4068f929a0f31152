/*
 * The process-wide identity of the running program: product word, name, full
 * product name, version, build number, capability word and bundle
 * identifier, plus a secondary product.
 *
 * Each field is set at most once (the first value wins, also between threads)
 * and nothing is ever freed: every text a getter returns belongs to the record
 * or is a constant and stays valid for the life of the process. Getters never
 * fail; a field that was never set gives its built-in default (buildInfo.h).
 */
#ifndef QV_PRODUCTSTATE_PRODUCTSTATE_H
#define QV_PRODUCTSTATE_PRODUCTSTATE_H

#include <stdint.h>

/* Mask bits of the text form (ProductState_Serialize / _Deserialize). */
#define PRODUCTSTATE_FLAG_PRODUCT 1u
#define PRODUCTSTATE_FLAG_NAME 2u
#define PRODUCTSTATE_FLAG_VERSION 4u
#define PRODUCTSTATE_FLAG_BUILDNUMBER 8u
#define PRODUCTSTATE_FLAG_CAPABILITIES 16u
#define PRODUCTSTATE_FLAG_BUNDLEIDENTIFIER 128u

/*
 * The first call that finds the record unset takes effect: it fills every
 * field still unset (texts are copied; null texts leave a field unset),
 * writes the build number and marks the record set. Later calls do nothing.
 */
void ProductState_SetAll(uint32_t product, const char *name, const char *version, uint64_t buildNumber,
                         uint64_t capabilities, const char *bundleIdentifier);
/*
 * The programs' start-up form: capabilities by pointer (null leaves the word
 * unset), then the full product name and the bundle identifier. The last
 * identity text is accepted for those callers and not kept.
 */
void ProductState_SetAll(uint32_t product, const char *name, const char *version, uint64_t buildNumber,
                         const uint64_t *capabilities, const char *fullProductName,
                         const char *bundleIdentifier, const char *furtherText);

/* Each sets its one field when it is still unset, also after ProductState_SetAll. */
void ProductState_SetProduct(uint32_t product);
void ProductState_SetName(const char *name);
void ProductState_SetFullProductName(const char *fullProductName);
void ProductState_SetSecondaryProduct(uint32_t product, const char *version);

/* The product word; 16 when unset or set to 0. */
uint32_t ProductState_GetProduct(void);
/* Whether the mask shares a bit with the product word (its default included). */
bool ProductState_HasCapability(uint32_t mask);
/* Whether a product word is set and holds the bit of value 4 (false when unset). */
bool ProductState_ProductBit4(void);
const char *ProductState_ProductName(void);
/* The full product name, else the name, else the default name. */
const char *ProductState_FullProductName(void);
const char *ProductState_VersionText(void);
uint64_t ProductState_GetBuildNumber(void);
/* "build-" and the number; "build-00000" for 0. */
const char *ProductState_BuildNumberText(void);
/* The version, a blank and the build number text. */
const char *ProductState_VersionAndBuild(void);
/* The capability word (0 when unset); bit 0 asks for product-specific configuration folders. */
uint64_t ProductState_CompileOption(void);
const char *ProductState_BundleIdentifier(void);
const char *ProductState_BuildTypeText(void);
/* "SOFTWARE\Quorvane\" and the name. */
const char *ProductState_RegistryPath(void);
/* The same for the given text, as a new string the caller frees. */
char *ProductState_RegistryPathFor(const char *name);
/* Major, minor and patch of the version; each output is optional. */
void ProductState_VersionNumbers(uint32_t *major, uint32_t *minor, uint32_t *patch);
/*
 * The secondary product word when set and not 0, else the product word; the
 * secondary version when set, else the version. Each output is optional.
 */
void ProductState_GetSecondaryProduct(uint32_t *product, const char **version);

/*
 * The selected fields (PRODUCTSTATE_FLAG_* mask) as "key=value;" items, in
 * flag order, with ";" and "#" in texts written as "#3B" and "#23". A new
 * string the caller frees.
 */
char *ProductState_Serialize(uint32_t mask);
/*
 * Reads that form and, when the record is still unset, applies it as
 * ProductState_SetAll does (fields not in the text keep their current
 * values). Returns the mask of the keys read; malformed items are passed over.
 */
uint32_t ProductState_Deserialize(const char *text);

#endif
