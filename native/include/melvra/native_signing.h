/* The signing library: request signatures and the Discord application id
 * behind a flat C interface, so that callers in any language see only C
 * strings. Every string it returns lives on the C heap and must be released
 * with native_free, never with another allocator. Calls keep no state between
 * them and may run on any thread at the same time. */
#ifndef MELVRA_NATIVE_SIGNING_H
#define MELVRA_NATIVE_SIGNING_H

#ifdef __cplusplus
extern "C" {
#endif

/* Lower-case hexadecimal HMAC-SHA-512 (128 characters) of `message` under the
 * key that `url`'s host selects: the official key for the backend API hosts,
 * the other key for everything else. Null when either argument is null, when
 * the selected key is not available, or when the computation fails. */
char* native_sign_payload(const char* url, const char* message);

/* The Discord application id of this build, or null when the build has none. */
char* native_discord_app_id(void);

/* Releases a string returned by the two functions above; null is ignored. */
void native_free(char* text);

#ifdef __cplusplus
}
#endif

#endif /* MELVRA_NATIVE_SIGNING_H */
