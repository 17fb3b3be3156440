#pragma once
// Values of the service protocol that the client and the reference service share: the
// namespace of the upload message, the domain of its content ids and the listing content
// types.
namespace varnel {

inline constexpr char kServiceNamespace[] = "http://varnel.example/storage/";
inline constexpr char kContentIdDomain[] = "varnel.example";
inline constexpr char kFullListingType[] = "X-QMB/BackupContentTxt";
inline constexpr char kDiffListingType[] = "X-QMB/BackupContentDiff";
inline constexpr char kStorageName[] = "DEFAULT:";

}  // namespace varnel
