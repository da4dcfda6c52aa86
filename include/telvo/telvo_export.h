/* Symbol visibility for the telvo public interface.
 *
 * TELVO_BUILDING is defined only while the library itself is compiled; hosts
 * never define it. On Windows hosts get __declspec(dllimport) unless they
 * link a static build and define TELVO_STATIC. Elsewhere everything but the
 * functions marked TELVO_API is compiled with hidden visibility. */
#ifndef TELVO_TELVO_EXPORT_H
#define TELVO_TELVO_EXPORT_H

#if defined(_WIN32)
#if defined(TELVO_BUILDING)
#define TELVO_API __declspec(dllexport)
#elif defined(TELVO_STATIC)
#define TELVO_API
#else
#define TELVO_API __declspec(dllimport)
#endif
#else
#if defined(TELVO_BUILDING)
#define TELVO_API __attribute__((visibility("default")))
#else
#define TELVO_API
#endif
#endif

#endif /* TELVO_TELVO_EXPORT_H */
