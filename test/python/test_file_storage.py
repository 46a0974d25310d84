import gc
import os
import tempfile
import unittest
import warnings
import weakref

import quillon


def two_files():
    fs = quillon.file_storage()
    fs.add_file("d/a.txt", 5)
    fs.add_file("d/b.bin", 7)
    fs.set_piece_length(4)
    fs.set_num_pieces(3)
    return fs


def recorded(fn):
    """fn's result and the texts of the warnings it issued."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = fn()
    return result, [str(w.message) for w in caught]


class construction(unittest.TestCase):
    def test_empty(self):
        fs = quillon.file_storage()
        self.assertFalse(fs.is_valid())
        self.assertEqual((fs.num_files(), fs.total_size(), fs.num_pieces(), fs.piece_length()), (0, 0, 0, 0))
        self.assertEqual(fs.name(), "")
        fs.set_piece_length(16384)
        self.assertTrue(fs.is_valid())

    def test_two_files_follow_each_other(self):
        fs = two_files()
        self.assertEqual(fs.num_files(), 2)
        self.assertEqual(fs.file_offset(1), 5)
        self.assertEqual(fs.total_size(), 12)
        self.assertEqual(fs.size_on_disk(), 12)
        self.assertEqual(fs.file_name(1), "b.bin")
        self.assertEqual(fs.file_path(1), "d/b.bin")
        self.assertEqual(fs.file_path(1, "/save"), "/save/d/b.bin")
        self.assertEqual(fs.file_path(idx=0, save_path="s"), "s/d/a.txt")
        self.assertEqual(fs.name(), "d")
        self.assertFalse(fs.v2())
        self.assertFalse(fs.file_absolute_path(0))

    def test_flags_mtime_and_symlink(self):
        fs = quillon.file_storage()
        fs.add_file("d/x", 3, quillon.file_storage.flag_executable, 1234)
        fs.add_file("d/link", 0, flags=quillon.file_storage.flag_symlink, linkpath="x")
        self.assertEqual(fs.file_flags(0), 4)
        self.assertEqual(fs.symlink(0), "")
        self.assertEqual(fs.symlink(1), "d/x")

    def test_piece_geometry(self):
        fs = two_files()
        self.assertEqual(fs.piece_size(2), 4)
        self.assertEqual(fs.file_index_at_piece(1), 0)
        self.assertEqual(fs.last_file_index_at_piece(1), 1)
        self.assertEqual(fs.piece_index_at_file(1), 1)
        self.assertEqual(fs.file_index_at_offset(5), 1)
        self.assertEqual(fs.file_index_at_offset(100), 1)

    def test_flag_constants(self):
        for name, value in [("flag_pad_file", 1), ("flag_hidden", 2), ("flag_executable", 4), ("flag_symlink", 8)]:
            with self.subTest(name=name):
                self.assertEqual(getattr(quillon.file_storage, name), value)
                self.assertEqual(getattr(quillon.file_flags_t, name), value)

    def test_hashes_and_roots_default_to_zero(self):
        fs = two_files()
        self.assertTrue(fs.hash(0).is_all_zeros())
        self.assertTrue(fs.root(1).is_all_zeros())
        self.assertEqual(fs.file_index_for_root(quillon.sha256_hash(b"\x01" * 32)), -1)

    def test_engine_refusal_changes_nothing(self):
        fs = two_files()
        with self.assertRaises(RuntimeError) as cm:
            fs.add_file("d/c", -1)
        self.assertNotIn("[", str(cm.exception))
        self.assertEqual(fs.num_files(), 2)


class index_checks(unittest.TestCase):
    def test_table(self):
        fs = two_files()
        renamed = quillon.renamed_files()
        view = quillon.filenames(fs, renamed)
        file_error = (IndexError, "invalid file index")
        piece_error = (IndexError, "invalid piece index")
        cases = [
            (fs.file_size, (2,), file_error),
            (fs.file_size, (-1,), file_error),
            (fs.hash, (2,), file_error),
            (fs.symlink, (-1,), file_error),
            (fs.file_path, (2,), file_error),
            (fs.file_name, (2,), file_error),
            (fs.root, (2,), file_error),
            (fs.root, (-1,), file_error),
            (fs.file_offset, (2,), file_error),
            (fs.file_flags, (2,), file_error),
            (fs.piece_index_at_file, (2,), file_error),
            (fs.file_absolute_path, (2,), file_error),
            (fs.file_index_at_offset, (-1,), file_error),
            (quillon.file_storage().file_index_at_offset, (0,), file_error),
            (fs.file_index_at_piece, (3,), piece_error),
            (fs.file_index_at_piece, (-1,), piece_error),
            (fs.last_file_index_at_piece, (3,), piece_error),
            (fs.piece_size, (3,), piece_error),
            (renamed.file_path, (fs, 2), file_error),
            (renamed.file_name, (fs, -1), file_error),
            (renamed.file_absolute_path, (fs, 2), file_error),
            (renamed.rename_file, (fs, 2, "x"), file_error),
            (view.file_size, (2,), file_error),
            (view.file_name, (-1,), file_error),
            (view.root, (2,), file_error),
            (view.file_path, (2,), file_error),
        ]
        for method, args, (error, text) in cases:
            with self.subTest(method=method.__name__, args=args):
                with self.assertRaises(error) as cm:
                    method(*args)
                self.assertEqual(str(cm.exception), text)

    def test_deprecated_checked_calls_warn_first(self):
        fs = two_files()
        for method, args in [(fs.at, (2,)), (fs.rename_file, (-1, "x")), (fs.rename_file, (2, b"x"))]:
            with self.subTest(method=method.__name__, args=args):
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    with self.assertRaises(IndexError) as cm:
                        method(*args)
                self.assertEqual(str(cm.exception), "invalid file index")

    def test_piece_length_zero(self):
        fs = quillon.file_storage()
        fs.add_file("d/a", 5)
        with self.assertRaises(ValueError) as cm:
            fs.piece_index_at_file(0)
        self.assertEqual(str(cm.exception), "piece length is 0")


class iteration(unittest.TestCase):
    def iterate(self, fs):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return iter(fs)

    def test_each_step_reads_the_list_as_it_is(self):
        fs = quillon.file_storage()
        for path in ("a/x", "a/y", "a/w"):
            fs.add_file(path, 1)
        it = self.iterate(fs)
        self.assertEqual(next(it).path, "a/x")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            fs.rename_file(1, "a/z")
        self.assertEqual(next(it).path, "a/z")
        # The end is the number of files when the iterator was made.
        fs.add_file("a/v", 1)
        self.assertEqual([e.path for e in it], ["a/w"])
        with self.assertRaises(StopIteration):
            next(it)
        self.assertEqual([(e.path, e.offset, e.size) for e in self.iterate(fs)],
                         [("a/x", 0, 1), ("a/z", 1, 1), ("a/w", 2, 1), ("a/v", 3, 1)])
        self.assertEqual(list(self.iterate(quillon.file_storage())), [])

    def test_the_iterator_keeps_its_list_alive(self):
        fs = two_files()
        it = self.iterate(fs)
        self.assertIs(iter(it), it)
        alive = weakref.ref(fs)
        del fs
        gc.collect()
        self.assertIsNotNone(alive())
        self.assertEqual([e.path for e in it], ["d/a.txt", "d/b.bin"])
        del it
        gc.collect()
        self.assertIsNone(alive())


class deprecated_names(unittest.TestCase):
    def test_warnings(self):
        cases = [
            (lambda fs: fs.add_file(b"d/c", 1), ["add_file with bytes is deprecated"]),
            (lambda fs: fs.add_file("d/c", 1, 0, 0, b"x"), ["add_file with bytes is deprecated"]),
            (lambda fs: fs.add_file(fs.at(0)), ["at() is deprecated", "this overload of add_file() is deprecated"]),
            (lambda fs: quillon.file_entry(), ["file_entry is deprecated"]),
            (lambda fs: fs.set_name(b"n"), ["set_name with bytes is deprecated"]),
            (lambda fs: fs.rename_file(0, "d/z"), ["rename_file() is deprecated"]),
            (lambda fs: fs.rename_file(0, b"d/z"), ["rename_file() is deprecated",
                                                    "rename_file with bytes is deprecated"]),
            (lambda fs: len(fs), ["__len__() is deprecated"]),
            (lambda fs: iter(fs), ["__iter__ is deprecated"]),
        ]
        for fn, texts in cases:
            with self.subTest(texts=texts):
                _, caught = recorded(lambda: fn(two_files()))
                self.assertEqual(caught, texts)

    def test_as_errors_they_change_nothing(self):
        cases = [
            lambda fs: fs.add_file(b"d/c", 1),
            lambda fs: fs.add_file("d/c", 1, 0, 0, b"x"),
            lambda fs: fs.set_name(b"n"),
            lambda fs: fs.rename_file(0, "d/z"),
            lambda fs: fs.rename_file(0, b"d/z"),
            lambda fs: fs.at(0),
            lambda fs: iter(fs),
        ]
        for i, fn in enumerate(cases):
            with self.subTest(case=i):
                fs = two_files()
                with warnings.catch_warnings():
                    warnings.simplefilter("error")
                    with self.assertRaises(DeprecationWarning):
                        fn(fs)
                    self.assertEqual((fs.num_files(), fs.name(), fs.file_path(0)), (2, "d", "d/a.txt"))

    def test_str_overloads_do_not_warn(self):
        fs = quillon.file_storage()
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            fs.add_file("d/a", 1)
            fs.add_file(path="d/b", size=2, linkpath="")
            fs.set_name("n")
        self.assertEqual((fs.num_files(), fs.name()), (2, "n"))

    def test_bytes_forms_act(self):
        fs = two_files()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            fs.add_file(b"d/c", 3)
            fs.rename_file(0, b"d/renamed")
            self.assertEqual(fs.file_path(2), "d/c")
            self.assertEqual(fs.file_path(0), "d/renamed")
            fs.set_name(b"other")
        self.assertEqual(fs.name(), "other")

    def test_entries(self):
        fs = two_files()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            entries = list(fs)
            self.assertEqual([e.size for e in entries], [5, 7])
            self.assertEqual(fs.at(1).path, "d/b.bin")
            self.assertEqual(fs.at(1).offset, 5)
            self.assertEqual(list(quillon.file_storage()), [])
            copy = quillon.file_storage()
            copy.add_file(entries[1])
        self.assertEqual((copy.file_path(0), copy.file_size(0)), ("d/b.bin", 7))


class renames(unittest.TestCase):
    def test_renamed_files(self):
        fs = two_files()
        renamed = quillon.renamed_files()
        renamed.rename_file(fs, 0, "d/new.txt")
        self.assertEqual(renamed.file_name(fs, 0), "new.txt")
        self.assertEqual(renamed.file_path(fs, 0, "/s"), "/s/d/new.txt")
        self.assertEqual(renamed.file_path(fs, 1), "d/b.bin")
        self.assertFalse(renamed.file_absolute_path(fs, 0))
        self.assertEqual(renamed.export_filenames(fs), {0: "d/new.txt"})
        other = quillon.renamed_files()
        other.import_filenames(fs, {1: "/abs/b", 9: "skipped"})
        self.assertTrue(other.file_absolute_path(fs, 1))
        self.assertEqual(other.export_filenames(fs), {1: "/abs/b"})

    def test_filenames_view(self):
        fs = two_files()
        renamed = quillon.renamed_files()
        renamed.rename_file(fs, 0, "d/new.txt")
        view = quillon.filenames(fs, renamed)
        self.assertEqual(view.file_name(index=0), "new.txt")
        self.assertEqual(fs.file_name(0), "a.txt")
        self.assertEqual(view.file_path(0, "s"), "s/d/new.txt")
        self.assertEqual((view.file_size(1), view.file_offset(1), view.file_flags(1)), (7, 5, 0))
        self.assertEqual((view.num_files(), view.num_pieces(), view.piece_length()), (2, 3, 4))
        # Later changes show through the view.
        renamed.rename_file(fs, 1, "d/later")
        self.assertEqual(view.file_name(1), "later")

    def test_view_keeps_its_objects_alive(self):
        view = quillon.filenames(two_files(), quillon.renamed_files())
        self.assertEqual(view.file_path(1), "d/b.bin")


class add_files(unittest.TestCase):
    """A real tree: d/a/x, d/a/y.skip, d/b.skip, d/c and the empty directory d/e."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.folder.name, "d")
        os.makedirs(os.path.join(self.root, "a"))
        os.makedirs(os.path.join(self.root, "e"))
        for name, size in (("a/x", 3), ("a/y.skip", 1), ("b.skip", 2), ("c", 5)):
            with open(os.path.join(self.root, name), "wb") as f:
                f.write(b"z" * size)

    def tearDown(self):
        self.folder.cleanup()

    def walk(self, *args):
        fs = quillon.file_storage()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            quillon.add_files(fs, self.root, *args)
        return fs

    @staticmethod
    def paths(fs):
        return sorted(fs.file_path(i) for i in range(fs.num_files()))

    def test_every_file_without_a_predicate(self):
        fs = self.walk()
        self.assertEqual(self.paths(fs), ["d/a/x", "d/a/y.skip", "d/b.skip", "d/c"])
        self.assertEqual((fs.name(), fs.total_size()), ("d", 11))
        self.assertEqual(self.paths(self.walk(0)), self.paths(fs))

    def test_predicate_gets_full_paths_and_prunes(self):
        asked = []

        def no_skip(path):
            asked.append(path)
            return not path.endswith(".skip")

        self.assertEqual(self.paths(self.walk(no_skip)), ["d/a/x", "d/c"])
        self.assertIn(self.root, asked)
        self.assertIn(os.path.join(self.root, "a", "x"), asked)
        self.assertIn(os.path.join(self.root, "e"), asked)
        self.assertEqual(self.walk(lambda p: False).num_files(), 0)
        self.assertEqual(self.paths(self.walk(lambda p: not p.endswith("/a"), 0)), ["d/b.skip", "d/c"])

    def test_predicate_result_truth_value(self):
        self.assertEqual(self.walk(lambda p: 0 if p.endswith("/c") else [1]).num_files(), 3)

        class bad_truth:
            def __bool__(self):
                raise ValueError("no truth")

        with self.assertRaisesRegex(ValueError, "no truth"):
            self.walk(lambda p: bad_truth())

    def test_raising_predicate_propagates_and_keeps_earlier_files(self):
        fs = quillon.file_storage()

        def second_file_raises(path):
            if os.path.isfile(path) and fs.num_files() == 1:
                raise KeyError("stop")
            return True

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with self.assertRaises(KeyError):
                quillon.add_files(fs, self.root, second_file_raises)
        self.assertEqual(fs.num_files(), 1)

    def test_warns_and_as_error_changes_nothing(self):
        for args in ((), (0,), (lambda p: True,), (lambda p: True, 0)):
            with self.subTest(args=len(args)):
                fs = quillon.file_storage()
                _, caught = recorded(lambda: quillon.add_files(fs, self.root, *args))
                self.assertEqual(caught, ["add_files is deprecated, use list_files() instead"])
                fs = quillon.file_storage()
                with warnings.catch_warnings():
                    warnings.simplefilter("error")
                    with self.assertRaises(DeprecationWarning):
                        quillon.add_files(fs, self.root, *args)
                self.assertEqual(fs.num_files(), 0)

    def test_flags_pick_the_symlink_treatment(self):
        os.symlink("c", os.path.join(self.root, "link"))
        os.symlink("../elsewhere", os.path.join(self.root, "out"))
        symlinks, no_attributes = 0x8, 0x100
        self.assertIn("d/link", self.paths(self.walk()))
        # Kept as links, only the one that stays inside the tree is recorded.
        kept = self.paths(self.walk(symlinks))
        self.assertIn("d/link", kept)
        self.assertNotIn("d/out", kept)
        self.assertIn("d/link", self.paths(self.walk(lambda p: True, symlinks | no_attributes)))

    def test_a_non_callable_is_no_predicate(self):
        with self.assertRaises(TypeError):
            self.walk("not callable")


if __name__ == "__main__":
    unittest.main()
