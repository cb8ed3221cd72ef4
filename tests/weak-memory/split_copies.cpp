/*
 * tests/weak-memory/split_copies.cpp - an LLVM pass (plugin for opt-14)
 * that turns each fixed-length memcpy/memset between objects of one known
 * type into one load and store (or store of zero) per scalar field.
 *
 * Why: the model checker follows every memory access with the size it was
 * made with, refuses to read a value through an access of another size
 * than the one that wrote it, and does not run memcpy/memset calls at all
 * unless it can split them itself, which it does only when both sides are
 * local or global objects. The store copies small records by value
 * (timestamps, positions), and the compiler turns those copies into
 * memcpy calls through pointers; split here, field by field, they become
 * the very accesses the fields are written and read with.
 *
 *   opt-14 -load-pass-plugin=split_copies.so -passes=split-copies in.bc -o out.bc
 *
 * A copy whose two sides differ in type, or whose length is not the type's
 * size, is left alone (the checker then stops with an error naming the
 * call, so nothing is skipped silently).
 */
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/InstIterator.h>
#include <llvm/IR/IntrinsicInst.h>
#include <llvm/IR/PassManager.h>
#include <llvm/Passes/PassBuilder.h>
#include <llvm/Passes/PassPlugin.h>

#include <vector>

using namespace llvm;

namespace {

/* The type a pointer operand points to, looking through casts. */
Type *pointee(Value *v)
{
	v = v->stripPointerCasts();
	auto *pt = dyn_cast<PointerType>(v->getType());
	if (!pt || pt->isOpaque())
		return nullptr;
	return pt->getPointerElementType();
}

template <typename F>
void for_each_scalar(IRBuilder<> &b, Type *t, std::vector<Value *> &path, F &&f)
{
	auto *i32 = b.getInt32Ty();
	if (auto *st = dyn_cast<StructType>(t)) {
		for (unsigned i = 0; i < st->getNumElements(); i++) {
			path.push_back(ConstantInt::get(i32, i));
			for_each_scalar(b, st->getElementType(i), path, f);
			path.pop_back();
		}
	} else if (auto *at = dyn_cast<ArrayType>(t)) {
		for (uint64_t i = 0; i < at->getNumElements(); i++) {
			path.push_back(ConstantInt::get(i32, i));
			for_each_scalar(b, at->getElementType(), path, f);
			path.pop_back();
		}
	} else {
		f(t, path);
	}
}

bool split(MemIntrinsic *mi, const DataLayout &dl)
{
	auto *len = dyn_cast<ConstantInt>(mi->getLength());
	Value *dst = mi->getDest();
	Type *t = pointee(dst);
	if (!len || !t || !t->isSized() || isa<VectorType>(t))
		return false;
	if (dl.getTypeAllocSize(t) != len->getZExtValue())
		return false;
	IRBuilder<> b(mi);
	std::vector<Value *> path = {b.getInt64(0)};
	Value *typed_dst = b.CreateBitCast(dst, t->getPointerTo());
	if (auto *mc = dyn_cast<MemCpyInst>(mi)) {
		Value *src = mc->getSource();
		if (pointee(src) != t)
			return false;
		Value *typed_src = b.CreateBitCast(src, t->getPointerTo());
		for_each_scalar(b, t, path, [&](Type *s, std::vector<Value *> &p) {
			Value *from = b.CreateInBoundsGEP(t, typed_src, p);
			Value *to = b.CreateInBoundsGEP(t, typed_dst, p);
			b.CreateStore(b.CreateLoad(s, from), to);
		});
	} else if (auto *ms = dyn_cast<MemSetInst>(mi)) {
		auto *val = dyn_cast<ConstantInt>(ms->getValue());
		if (!val || !val->isZero())
			return false;
		for_each_scalar(b, t, path, [&](Type *s, std::vector<Value *> &p) {
			b.CreateStore(Constant::getNullValue(s), b.CreateInBoundsGEP(t, typed_dst, p));
		});
	} else {
		return false;
	}
	mi->eraseFromParent();
	return true;
}

struct SplitCopies : PassInfoMixin<SplitCopies> {
	PreservedAnalyses run(Function &f, FunctionAnalysisManager &)
	{
		std::vector<MemIntrinsic *> calls;
		for (Instruction &i : instructions(f))
			if (auto *mi = dyn_cast<MemIntrinsic>(&i))
				calls.push_back(mi);
		bool changed = false;
		for (MemIntrinsic *mi : calls)
			changed |= split(mi, f.getParent()->getDataLayout());
		return changed ? PreservedAnalyses::none() : PreservedAnalyses::all();
	}
};

} // namespace

extern "C" LLVM_ATTRIBUTE_WEAK PassPluginLibraryInfo llvmGetPassPluginInfo()
{
	return {LLVM_PLUGIN_API_VERSION, "split-copies", "1", [](PassBuilder &pb) {
		        pb.registerPipelineParsingCallback(
		                [](StringRef name, FunctionPassManager &fpm,
		                   ArrayRef<PassBuilder::PipelineElement>) {
			                if (name != "split-copies")
				                return false;
			                fpm.addPass(SplitCopies());
			                return true;
		                });
	        }};
}
