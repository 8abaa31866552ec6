// Compares ways of making the zstd delta's frames on one file, outside the publisher:
//   mode 0: every 32 MiB frame takes the whole old file as its prefix (indexed again per frame);
//   mode 1: the old file indexed once into a raw-content dictionary that every frame refers to.
// Environment: HL / CL set the dictionary's hash and chain logs, ATTACH=1 attaches it rather than
// copying its tables. Every frame is checked to decode with the old file as its prefix.
//   g++ -O2 -std=c++20 bench/publish/encode_modes.cpp -o encode_modes -lzstd
//   taskset -c 2 ./encode_modes OLD NEW MODE [LDM]
// Prints the delta bytes and the process's CPU seconds. Not built by CMake nor run by CI.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>
#include <ctime>
#include <cstdlib>
static std::vector<char> rd(const char* p){std::ifstream f(p,std::ios::binary);return {std::istreambuf_iterator<char>(f),{}};}
static double cpu(){timespec t;clock_gettime(CLOCK_PROCESS_CPUTIME_ID,&t);return t.tv_sec+t.tv_nsec*1e-9;}
int wl(size_t b,size_t f){size_t s=b+f;return std::max((int)std::bit_width(s-1),10);}
int main(int argc,char**argv){
 auto o=rd(argv[1]), n=rd(argv[2]); int mode=atoi(argv[3]); int ldm=argc>4?atoi(argv[4]):1;
 const size_t F=32<<20; std::vector<char> buf(ZSTD_compressBound(F)); size_t total=0; double c0=cpu();
 ZSTD_CCtx* c=ZSTD_createCCtx();
 ZSTD_CCtx_setParameter(c,ZSTD_c_compressionLevel,19);
 ZSTD_CCtx_setParameter(c,ZSTD_c_enableLongDistanceMatching,ldm);
 ZSTD_CCtx_setParameter(c,ZSTD_c_checksumFlag,1);
 ZSTD_CCtx_setParameter(c,ZSTD_c_contentSizeFlag,1);
 int w=wl(o.size(),std::min(F,n.size()));
 ZSTD_CCtx_setParameter(c,ZSTD_c_windowLog,w);
 ZSTD_CDict* cd=nullptr;
 if(mode==1){
  ZSTD_CCtx_params* p=ZSTD_createCCtxParams();
  ZSTD_CCtxParams_init(p,19);
  ZSTD_CCtxParams_setParameter(p,ZSTD_c_enableLongDistanceMatching,ldm);
  ZSTD_CCtxParams_setParameter(p,ZSTD_c_windowLog,w);
  ZSTD_CCtxParams_setParameter(p,ZSTD_c_checksumFlag,1);
  ZSTD_CCtxParams_setParameter(p,ZSTD_c_contentSizeFlag,1);
  if(getenv("HL")) ZSTD_CCtxParams_setParameter(p,ZSTD_c_hashLog,atoi(getenv("HL")));
  if(getenv("CL")) ZSTD_CCtxParams_setParameter(p,ZSTD_c_chainLog,atoi(getenv("CL")));
  cd=ZSTD_createCDict_advanced2(o.data(),o.size(),ZSTD_dlm_byRef,ZSTD_dct_rawContent,p,ZSTD_defaultCMem);
  ZSTD_freeCCtxParams(p);
  if(getenv("ATTACH")) ZSTD_CCtx_setParameter(c,ZSTD_c_forceAttachDict,ZSTD_dictForceAttach);
  if(!cd){puts("nocdict");return 1;}
  fprintf(stderr,"cdict %zu bytes, made in %.2fs cpu\n",ZSTD_sizeof_CDict(cd),cpu()-c0);
 }
 for(size_t pos=0;pos<n.size();pos+=F){size_t k=std::min(F,n.size()-pos);
  if(mode==0) ZSTD_CCtx_refPrefix(c,o.data(),o.size()); else ZSTD_CCtx_refCDict(c,cd);
  size_t r=ZSTD_compress2(c,buf.data(),buf.size(),n.data()+pos,k); if(ZSTD_isError(r)){puts(ZSTD_getErrorName(r));return 1;}
  // verify with prefix
  ZSTD_DCtx* d=ZSTD_createDCtx(); ZSTD_DCtx_setParameter(d,ZSTD_d_windowLogMax,31); ZSTD_DCtx_refPrefix(d,o.data(),o.size());
  std::vector<char> out(k); size_t m=ZSTD_decompressDCtx(d,out.data(),k,buf.data(),r); ZSTD_freeDCtx(d);
  if(m!=k||memcmp(out.data(),n.data()+pos,k)){puts("MISMATCH");return 1;}
  total+=r;}
 printf("mode %d ldm %d bytes %zu cpu %.2f\n",mode,ldm,total,cpu()-c0);
}
