/*
 * lmr-update-repo: the publishing side of the update repository.
 *
 *   lmr-update-repo keygen PRIVATE.pem PUBLIC.pem
 *       a new Ed25519 key pair; the private key is written with mode 0600
 *       and never over an existing file. Keep it out of the source tree.
 *   lmr-update-repo publish --key PRIVATE.pem --repo DIR --product ID
 *           [--channel latest] --version X.Y.Z --build N PACKAGE
 *       copies PACKAGE into DIR/ID/, puts its bulletin (size and SHA-256)
 *       at the head of DIR/ID/CHANNEL.json (replacing one of the same
 *       version and build) and signs the index into CHANNEL.json.sig.
 *   lmr-update-repo sign --key PRIVATE.pem FILE
 *       FILE.sig: the 64-byte Ed25519 signature of FILE's exact bytes.
 */
#include <cjson/cJSON.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Prints one message line to stderr and returns 1, so a caller can write return Fail(...) and pass
   the exit status on to main. The format must hold exactly one %s for arg; a message without an
   argument is passed as "%s" with the text itself as arg. */
static int
Fail(const char *format, const char *arg)
{
   fprintf(stderr, "lmr-update-repo: ");
   fprintf(stderr, format, arg);
   fprintf(stderr, "\n");
   return 1;
}

/* Reads a whole file into a malloc'd buffer that the caller frees. An empty file gives a non-NULL
   buffer and length 0, so NULL means a failure to open, allocate or read. The bytes have no
   terminating NUL, so callers go by *len. */
static unsigned char *
ReadAll(const char *path, size_t *len)
{
   FILE *f = fopen(path, "rb");
   if (f == NULL) {
      return NULL;
   }
   size_t cap = 65536, n = 0;
   unsigned char *buf = malloc(cap);
   size_t r;
   while (buf != NULL && (r = fread(buf + n, 1, cap - n, f)) > 0) {
      n += r;
      /* Grow as soon as the buffer is full: with cap - n at 0 the next fread would ask for
         nothing, return 0 and end the loop as if the file were finished. A file of exactly 65536
         bytes therefore grows to 131072 before its end is seen. */
      if (n == cap) {
         unsigned char *bigger = realloc(buf, cap * 2);
         if (bigger == NULL) {
            free(buf);
            buf = NULL;
            break;
         }
         buf = bigger;
         cap *= 2;
      }
   }
   if (ferror(f)) {
      free(buf);
      buf = NULL;
   }
   fclose(f);
   *len = n;
   return buf;
}

/* Writes through a temporary file and a rename. */
static int
WriteAll(const char *path, const void *data, size_t len, mode_t mode)
{
   char *tmp = NULL;
   /* The temporary file sits beside the target, since rename can only replace a file within one
      file system. */
   if (asprintf(&tmp, "%s.tmp-XXXXXX", path) < 0) {
      return -1;
   }
   int fd = mkstemp(tmp);
   if (fd < 0) {
      free(tmp);
      return -1;
   }
   const char *p = data;
   size_t done = 0;
   while (done < len) {
      ssize_t w = write(fd, p + done, len - done);
      if (w < 0 && errno == EINTR) {
         continue;
      }
      if (w <= 0) {
         close(fd);
         unlink(tmp);
         free(tmp);
         return -1;
      }
      done += (size_t)w;
   }
   int rc = 0;
   /* mkstemp creates the file with mode 0600, so the wanted mode is set before the final name
      becomes visible. The data is flushed before the rename, so a reader of path finds the old
      content or the whole new one. */
   if (fchmod(fd, mode) != 0 || fsync(fd) != 0 || close(fd) != 0 || rename(tmp, path) != 0) {
      unlink(tmp);
      rc = -1;
   }
   free(tmp);
   return rc;
}

static EVP_PKEY *
ReadPrivateKey(const char *path)
{
   struct stat st;
   /* The mask keeps the group and other bits: 0640 & 077 is 040 and warns, 0600 & 077 is 0 and
      does not. The warning does not stop the run. */
   if (stat(path, &st) == 0 && (st.st_mode & 077) != 0) {
      fprintf(stderr, "lmr-update-repo: warning: %s can be read by others\n", path);
   }
   FILE *f = fopen(path, "r");
   if (f == NULL) {
      return NULL;
   }
   EVP_PKEY *key = PEM_read_PrivateKey(f, NULL, NULL, NULL);
   fclose(f);
   if (key != NULL && EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
      EVP_PKEY_free(key);
      key = NULL;
   }
   return key;
}

/* Signs the bytes that are on disk now, so a file must be complete before this is called. Returns
   0 or Fail's 1, which the callers use as exit status. */
static int
SignFile(EVP_PKEY *key, const char *path)
{
   size_t len = 0;
   unsigned char *data = ReadAll(path, &len);
   if (data == NULL) {
      return Fail("cannot read %s", path);
   }
   unsigned char sig[64];
   size_t sigLen = sizeof sig;
   EVP_MD_CTX *ctx = EVP_MD_CTX_new();
   /* Ed25519 takes the message in one call and hashes it itself, hence the NULL digest and the
      file held whole in memory. sigLen goes in as the buffer's size and comes back as the length
      written. */
   int ok = ctx != NULL && EVP_DigestSignInit(ctx, NULL, NULL, NULL, key) == 1 &&
            EVP_DigestSign(ctx, sig, &sigLen, data, len) == 1 && sigLen == 64;
   EVP_MD_CTX_free(ctx);
   free(data);
   if (!ok) {
      return Fail("cannot sign %s", path);
   }
   char *sigPath = NULL;
   if (asprintf(&sigPath, "%s.sig", path) < 0) {
      return Fail("%s", "out of memory");
   }
   int rc = WriteAll(sigPath, sig, sigLen, 0644) != 0 ? Fail("cannot write %s", sigPath) : 0;
   free(sigPath);
   return rc;
}

static int
Keygen(const char *privatePath, const char *publicPath)
{
   EVP_PKEY *key = EVP_PKEY_Q_keygen(NULL, NULL, "ED25519");
   if (key == NULL) {
      return Fail("%s", "cannot make a key");
   }
   /* O_EXCL lets the kernel refuse an existing file in the same step that creates it, and the mode
      holds from the first byte. */
   int fd = open(privatePath, O_WRONLY | O_CREAT | O_EXCL, 0600);
   if (fd < 0) {
      EVP_PKEY_free(key);
      return Fail("cannot create %s (it must not exist yet)", privatePath);
   }
   FILE *f = fdopen(fd, "w");
   int ok = f != NULL && PEM_write_PrivateKey(f, key, NULL, NULL, 0, NULL, NULL) == 1;
   /* fclose comes before ok in the chain so that the file is closed even after a failed write. Its
      own result counts too, as buffered data may fail only when it is flushed. */
   ok = f != NULL && fclose(f) == 0 && ok;
   FILE *p = ok ? fopen(publicPath, "w") : NULL;
   ok = p != NULL && PEM_write_PUBKEY(p, key) == 1;
   ok = p != NULL && fclose(p) == 0 && ok;
   EVP_PKEY_free(key);
   return ok ? 0 : Fail("cannot write %s", publicPath);
}

static int
Sha256File(const char *path, char hex[65], uint64_t *size)
{
   FILE *f = fopen(path, "rb");
   if (f == NULL) {
      return -1;
   }
   EVP_MD_CTX *ctx = EVP_MD_CTX_new();
   EVP_DigestInit_ex(ctx, EVP_sha256(), NULL);
   unsigned char buf[65536];
   size_t n;
   *size = 0;
   while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
      EVP_DigestUpdate(ctx, buf, n);
      *size += n;
   }
   int bad = ferror(f);
   fclose(f);
   unsigned char digest[32];
   unsigned int len = 0;
   EVP_DigestFinal_ex(ctx, digest, &len);
   EVP_MD_CTX_free(ctx);
   /* Each byte becomes two digits and a NUL that the next round overwrites: 0x0a is written as 0a.
      The last round, at offset 62, leaves the terminator in hex[64]. */
   for (int i = 0; i < 32; i++) {
      snprintf(hex + 2 * i, 3, "%02x", digest[i]);
   }
   return bad ? -1 : 0;
}

static int
CopyFile(const char *from, const char *to)
{
   size_t len = 0;
   unsigned char *data = ReadAll(from, &len);
   if (data == NULL) {
      return -1;
   }
   int rc = WriteAll(to, data, len, 0644);
   free(data);
   return rc;
}

static int
Publish(int argc, char **argv)
{
   const char *key = NULL, *repo = NULL, *product = NULL, *channel = "latest", *version = NULL;
   const char *build = NULL, *package = NULL;
   /* Options may come in any order, and the last of a repeated one wins. The single argument
      outside them is the package; a second one is reported as unknown. */
   for (int i = 0; i < argc; i++) {
      const char **slot = NULL;
      if (strcmp(argv[i], "--key") == 0) {
         slot = &key;
      } else if (strcmp(argv[i], "--repo") == 0) {
         slot = &repo;
      } else if (strcmp(argv[i], "--product") == 0) {
         slot = &product;
      } else if (strcmp(argv[i], "--channel") == 0) {
         slot = &channel;
      } else if (strcmp(argv[i], "--version") == 0) {
         slot = &version;
      } else if (strcmp(argv[i], "--build") == 0) {
         slot = &build;
      } else if (package == NULL && argv[i][0] != '-') {
         package = argv[i];
         continue;
      } else {
         return Fail("unknown argument %s", argv[i]);
      }
      if (++i >= argc) {
         return Fail("%s needs a value", argv[i - 1]);
      }
      *slot = argv[i];
   }
   if (!key || !repo || !product || !version || !build || !package) {
      return Fail("%s", "publish needs --key, --repo, --product, --version, --build and a package");
   }
   char *end = NULL;
   errno = 0;
   unsigned long long buildNumber = strtoull(build, &end, 10);
   /* strtoull alone would accept leading blanks and a sign, so the first character must be a
      digit, which also rejects an empty string. A trailing letter, as in 12a, leaves *end at that
      letter, and overflow sets errno. */
   if (errno != 0 || *end != '\0' || build[0] < '0' || build[0] > '9') {
      return Fail("bad build number %s", build);
   }
   /* The key is read before anything is written, so a bad key leaves the repository as it was. */
   EVP_PKEY *pkey = ReadPrivateKey(key);
   if (pkey == NULL) {
      return Fail("cannot read an Ed25519 private key from %s", key);
   }
   char *dir = NULL, *index = NULL, *target = NULL, hex[65];
   /* basename may change its argument and return a pointer into it, so it gets a copy, which must
      live as long as name is used. */
   char *packageCopy = strdup(package);
   const char *name = basename(packageCopy);
   if (asprintf(&dir, "%s/%s", repo, product) < 0 || asprintf(&target, "%s/%s", dir, name) < 0 ||
       asprintf(&index, "%s/%s.json", dir, channel) < 0) {
      free(packageCopy);
      EVP_PKEY_free(pkey);
      return Fail("%s", "out of memory");
   }
   mkdir(repo, 0755);
   mkdir(dir, 0755);
   uint64_t size = 0;
   int rc = 1;
   cJSON *root = NULL;
   /* The package goes in before the index that names it, so a failed copy leaves the index
      unchanged. */
   if (Sha256File(package, hex, &size) != 0 || CopyFile(package, target) != 0) {
      rc = Fail("cannot copy %s", package);
      goto out;
   }
   size_t len = 0;
   unsigned char *old = ReadAll(index, &len);
   root = old != NULL ? cJSON_ParseWithLength((const char *)old, len) : NULL;
   free(old);
   if (root == NULL) {
      root = cJSON_CreateObject();
      cJSON_AddStringToObject(root, "product", product);
      cJSON_AddStringToObject(root, "channel", channel);
      cJSON_AddArrayToObject(root, "bulletins");
   }
   cJSON *list = cJSON_GetObjectItemCaseSensitive(root, "bulletins");
   if (!cJSON_IsArray(list)) {
      rc = Fail("%s has no bulletin list", index);
      goto out;
   }
   /* Back to front, so deleting an item does not shift one that is still to be visited. */
   for (int i = cJSON_GetArraySize(list) - 1; i >= 0; i--) {
      cJSON *b = cJSON_GetArrayItem(list, i);
      cJSON *v = cJSON_GetObjectItemCaseSensitive(b, "version");
      cJSON *n = cJSON_GetObjectItemCaseSensitive(b, "build");
      if (cJSON_IsString(v) && strcmp(v->valuestring, version) == 0 && cJSON_IsNumber(n) &&
          (unsigned long long)n->valuedouble == buildNumber) {
         cJSON_DeleteItemFromArray(list, i);
      }
   }
   cJSON *b = cJSON_CreateObject();
   cJSON_AddStringToObject(b, "version", version);
   cJSON_AddNumberToObject(b, "build", (double)buildNumber);
   cJSON_AddStringToObject(b, "package", name);
   cJSON_AddNumberToObject(b, "size", (double)size);
   cJSON_AddStringToObject(b, "sha256", hex);
   /* The head is the place of the latest publication: with builds 2 and 1 listed, publishing 3
      gives 3, 2, 1, while publishing 1 again gives 1, 2. */
   cJSON_InsertItemInArray(list, 0, b);
   char *text = cJSON_Print(root);
   if (text == NULL || WriteAll(index, text, strlen(text), 0644) != 0) {
      free(text);
      rc = Fail("cannot write %s", index);
      goto out;
   }
   free(text);
   /* Signing comes last, because SignFile reads the index back from disk and so covers exactly the
      bytes just written. */
   rc = SignFile(pkey, index);
out:
   cJSON_Delete(root);
   free(dir);
   free(index);
   free(target);
   free(packageCopy);
   EVP_PKEY_free(pkey);
   return rc;
}

int
main(int argc, char **argv)
{
   if (argc == 4 && strcmp(argv[1], "keygen") == 0) {
      return Keygen(argv[2], argv[3]);
   }
   if (argc == 5 && strcmp(argv[1], "sign") == 0 && strcmp(argv[2], "--key") == 0) {
      EVP_PKEY *key = ReadPrivateKey(argv[3]);
      if (key == NULL) {
         return Fail("cannot read an Ed25519 private key from %s", argv[3]);
      }
      int rc = SignFile(key, argv[4]);
      EVP_PKEY_free(key);
      return rc;
   }
   if (argc >= 2 && strcmp(argv[1], "publish") == 0) {
      return Publish(argc - 2, argv + 2);
   }
   fprintf(stderr, "usage: lmr-update-repo keygen PRIVATE.pem PUBLIC.pem\n"
                   "       lmr-update-repo publish --key PRIVATE.pem --repo DIR --product ID [--channel C]\n"
                   "                               --version X.Y.Z --build N PACKAGE\n"
                   "       lmr-update-repo sign --key PRIVATE.pem FILE\n");
   return 2;
}
