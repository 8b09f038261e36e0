/*
 * Copies tags from an input audio file to an output libsndfile has already written, using TagLib,
 * and reports what could not be carried. kindOf sorts a libsndfile format into Vorbis comments
 * (FLAC, Ogg Vorbis, Ogg Opus), ID3 (MPEG) or none. copyTags then replaces the output's tags. When
 * both sides are the same kind it copies field for field (copyComments, copyId3); when they differ
 * it goes through TagLib's property map and converts the pictures (copyProperties). Each copier
 * returns an empty string or a reason, and puts the names it could not place into leftOut.
 * tagProperties and tagsBeyond only read the input.
 */
#include "TagCopy.h"

#include <sndfile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include <map>
#include <memory>
#include <set>

namespace velmo_render
{
namespace
{
    enum class Kind
    {
        none,
        vorbisComments,
        id3
    };

    Kind kindOf (int format)
    {
        // The type mask picks the container and the sub mask the codec. FLAC counts whatever its
        // sub-format, but Ogg counts only with Vorbis or Opus. Any other container gives none.
        const int major = format & SF_FORMAT_TYPEMASK, sub = format & SF_FORMAT_SUBMASK;
        if (major == SF_FORMAT_FLAC || (major == SF_FORMAT_OGG && (sub == SF_FORMAT_VORBIS || sub == SF_FORMAT_OPUS)))
            return Kind::vorbisComments;
        return major == SF_FORMAT_MPEG ? Kind::id3 : Kind::none;
    }

    /** A FLAC, Ogg Vorbis or Opus file with its comment block (and, for FLAC, its picture
        blocks, which TagLib keeps apart). */
    struct CommentedFile
    {
        std::unique_ptr<TagLib::File> file;
        TagLib::Ogg::XiphComment* comments = nullptr;
        TagLib::FLAC::File* flac = nullptr;

        CommentedFile (const std::string& path, int format)
        {
            const int major = format & SF_FORMAT_TYPEMASK;
            if (major == SF_FORMAT_FLAC)
            {
                // comments stays null when TagLib cannot parse the file. For a valid FLAC file
                // without a comment block, xiphComment(true) creates one, so such an output always
                // has a block to fill.
                auto f = std::make_unique<TagLib::FLAC::File> (path.c_str(), false);
                flac = f.get();
                comments = f->isValid() ? f->xiphComment (true) : nullptr;
                file = std::move (f);
            }
            else if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS)
            {
                // Every non-FLAC format that is not Opus is opened as Ogg Vorbis; callers build
                // this only for the Vorbis-comment kind.
                auto f = std::make_unique<TagLib::Ogg::Opus::File> (path.c_str(), false);
                comments = f->isValid() ? f->tag() : nullptr;
                file = std::move (f);
            }
            else
            {
                auto f = std::make_unique<TagLib::Ogg::Vorbis::File> (path.c_str(), false);
                comments = f->isValid() ? f->tag() : nullptr;
                file = std::move (f);
            }
        }

        TagLib::List<TagLib::FLAC::Picture*> pictures()
        {
            // Needs comments to be non-null. For Ogg files flac is null, so the pictures come only
            // from the comment block.
            auto list = comments->pictureList();
            if (flac != nullptr)
                list.append (flac->pictureList());
            return list;
        }

        /** A copy of picture, in the block FLAC has for pictures or among the comments. */
        void addPicture (const TagLib::FLAC::Picture& picture)
        {
            // Rendering and parsing back yields an independent picture that does not depend on the
            // input file staying open.
            auto* copy = new TagLib::FLAC::Picture (picture.render());
            if (flac != nullptr)
                flac->addPicture (copy); // taken by the file
            else
                comments->addPicture (copy);
        }
    };

    std::string copyComments (const std::string& from, int fromFormat, const std::string& to, int toFormat)
    {
        CommentedFile in (from, fromFormat), out (to, toFormat);
        // Either file failing to parse stops the copy with a reason before the output is changed.
        if (in.comments == nullptr || out.comments == nullptr)
            return "its tags cannot be read";
        if (in.comments->fieldListMap().isEmpty() && in.pictures().isEmpty())
            return {}; // the output as libsndfile wrote it, with none either
        out.comments->removeAllFields(); // the few libsndfile wrote
        out.comments->removeAllPictures();
        if (out.flac != nullptr)
            out.flac->removePictures();
        // addField with replace false appends, so a name with several values, such as two ARTIST
        // fields, keeps them all in order.
        for (const auto& [name, values] : in.comments->fieldListMap())
            for (const auto& value : values)
                out.comments->addField (name, value, false);
        for (const auto* picture : in.pictures())
            out.addPicture (*picture);
        return out.file->save() ? std::string() : "TagLib could not save the tags";
    }

    std::string copyId3 (const std::string& from, const std::string& to)
    {
        TagLib::MPEG::File in (from.c_str(), false), out (to.c_str(), false);
        if (!in.isValid() || !out.isValid())
            return "its tags cannot be read";
        if (in.ID3v2Tag() == nullptr && in.ID3v1Tag() == nullptr)
            return {};
        auto* outTag = out.ID3v2Tag (true);
        // Never hold a copy of the tag's frame list while changing the tag: TagLib's lists
        // share their storage, and the tag's own, once made to copy it, no longer deletes
        // the frames it holds.
        while (!outTag->frameList().isEmpty())
            outTag->removeFrame (outTag->frameList().front(), true);
        auto version = TagLib::ID3v2::v4;
        // createFrame parses each rendered frame with the input's header, so frames are read as
        // that version encoded them. A frame it returns null for is dropped without a message.
        if (auto* inTag = in.ID3v2Tag())
        {
            // Each frame as it is: rendered, and read back as the input's version wrote it.
            for (const auto* frame : inTag->frameList())
                if (auto* copy =
                        TagLib::ID3v2::FrameFactory::instance()->createFrame (frame->render(), inTag->header()))
                    outTag->addFrame (copy);
            // An ID3v2.3 input is saved as 2.3; any other input version is saved as 2.4.
            version = inTag->header()->majorVersion() == 3 ? TagLib::ID3v2::v3 : TagLib::ID3v2::v4;
        }
        int tags = TagLib::MPEG::File::ID3v2;
        if (auto* inV1 = in.ID3v1Tag())
        {
            // Overwriting lets the input's ID3v1 fields replace whatever the output's new v1 tag
            // holds. The ID3v1 bit then makes save() write that tag as well.
            TagLib::Tag::duplicate (inV1, out.ID3v1Tag (true), true);
            tags |= TagLib::MPEG::File::ID3v1;
        }
        // StripOthers removes tag types not named in tags, and DoNotDuplicate keeps save() from
        // filling one tag type from another.
        return out.save (tags, TagLib::File::StripOthers, version, TagLib::File::DoNotDuplicate)
                   ? std::string()
                   : "TagLib could not save the tags";
    }

    /** Either kind of tagged file, for what goes between kinds: TagLib's property map (its
        common names for the fields of both) and the pictures. */
    struct TaggedFile
    {
        std::unique_ptr<CommentedFile> comments;
        std::unique_ptr<TagLib::MPEG::File> mpeg;
        TagLib::File* file = nullptr;

        static TaggedFile open (const std::string& path, int format)
        {
            TaggedFile t;
            if (kindOf (format) == Kind::id3)
            {
                t.mpeg = std::make_unique<TagLib::MPEG::File> (path.c_str(), false);
                t.file = t.mpeg.get();
            }
            else
            {
                t.comments = std::make_unique<CommentedFile> (path, format);
                // file stays null when the comment block is missing, so valid() is false and the
                // callers give up with a reason.
                t.file = t.comments->comments != nullptr ? t.comments->file.get() : nullptr;
            }
            return t;
        }

        bool valid() const { return file != nullptr && file->isValid(); }

        TagLib::ID3v2::FrameList apics()
        {
            // Only meaningful for an MPEG file. pictureCount and copyPictures reach it only when
            // comments is null, which means mpeg was opened.
            if (auto* tag = mpeg->ID3v2Tag())
                return tag->frameList ("APIC");
            return {};
        }

        size_t pictureCount() { return comments != nullptr ? comments->pictures().size() : apics().size(); }
    };

    void copyPictures (TaggedFile& in, TaggedFile& out)
    {
        // The direction follows the input's kind. copyProperties runs only when the kinds differ,
        // so out.mpeg or out.comments is the one set.
        if (in.comments != nullptr)
            for (const auto* p : in.comments->pictures())
            {
                auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
                frame->setMimeType (p->mimeType());
                // Picture types are cast by number, which works because FLAC's picture types share
                // ID3v2's APIC numbering (3 is the front cover on both).
                frame->setType ((TagLib::ID3v2::AttachedPictureFrame::Type) p->type());
                frame->setDescription (p->description());
                frame->setPicture (p->data());
                out.mpeg->ID3v2Tag (true)->addFrame (frame); // taken by the tag
            }
        else
            for (const auto* f : in.apics())
                if (const auto* apic = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*> (f))
                {
                    TagLib::FLAC::Picture p;
                    p.setMimeType (apic->mimeType());
                    p.setType ((TagLib::FLAC::Picture::Type) apic->type());
                    p.setDescription (apic->description());
                    p.setData (apic->picture());
                    out.comments->addPicture (p);
                }
    }

    /** Vorbis comments to ID3 or back: every field TagLib's property map names on both
        sides (unknown names become TXXX frames, and back), and the pictures. What neither
        can hold is named in leftOut. */
    std::string copyProperties (const std::string& from,
                                int fromFormat,
                                const std::string& to,
                                int toFormat,
                                std::vector<std::string>& leftOut)
    {
        auto in = TaggedFile::open (from, fromFormat), out = TaggedFile::open (to, toFormat);
        if (!in.valid() || !out.valid())
            return "its tags cannot be read";
        const auto properties = in.file->properties();
        // The names the property map cannot express are reported before anything changes, and they
        // stay in leftOut even if the copy later fails.
        for (const auto& name : properties.unsupportedData())
            if (name != "APIC") // the pictures go below
                leftOut.push_back (name.to8Bit (true));
        if (properties.isEmpty() && in.pictureCount() == 0)
            return {};
        if (out.comments != nullptr)
        {
            // Every field and picture is cleared first, so afterwards the output holds only what
            // came from the input, whichever kind it is.
            out.comments->comments->removeAllFields();
            out.comments->comments->removeAllPictures();
            if (out.comments->flac != nullptr)
                out.comments->flac->removePictures();
        }
        else if (auto* tag = out.mpeg->ID3v2Tag (true))
            while (!tag->frameList().isEmpty())
                tag->removeFrame (tag->frameList().front(), true);
        // setProperties returns what the output's format refused, and each refused name is
        // reported.
        for (const auto& [name, values] : out.file->setProperties (properties))
            leftOut.push_back (name.to8Bit (true));
        copyPictures (in, out);
        // An MPEG output is saved as ID3v2.4 only, and StripOthers drops any ID3v1 tag it had.
        const bool saved =
            out.mpeg != nullptr
                ? out.mpeg->save (TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v4)
                : out.file->save();
        return saved ? std::string() : "TagLib could not save the tags";
    }
} // namespace

bool tagsCopiedByTagLib (int fromFormat, int toFormat)
{
    return kindOf (fromFormat) != Kind::none && kindOf (toFormat) != Kind::none;
}

std::vector<std::string> copyTags (const std::string& from, int fromFormat, const std::string& to, int toFormat)
{
    // Every path returns at most one message; an empty vector means every tag was carried.
    if (!tagsCopiedByTagLib (fromFormat, toFormat))
        return {"tags (no tags TagLib writes)"};
    std::string why;
    std::vector<std::string> leftOut;
    if (kindOf (fromFormat) != kindOf (toFormat))
        why = copyProperties (from, fromFormat, to, toFormat, leftOut);
    else
        why = kindOf (toFormat) == Kind::id3 ? copyId3 (from, to) : copyComments (from, fromFormat, to, toFormat);
    if (!why.empty())
        return {"tags (" + why + ")"};
    if (leftOut.empty())
        return {};
    // With leftOut {"A", "B"}, the result is the single message "tags: A, B".
    std::string names;
    for (const auto& n : leftOut)
        names += (names.empty() ? "" : ", ") + n;
    return {"tags: " + names};
}

std::map<std::string, std::vector<std::string>> tagProperties (const std::string& from, int fromFormat)
{
    if (kindOf (fromFormat) == Kind::none)
        return {};
    auto in = TaggedFile::open (from, fromFormat);
    if (!in.valid())
        return {};
    std::map<std::string, std::vector<std::string>> properties;
    // Names and values become UTF-8 strings, and a name with several values keeps them all, in
    // order, under one key.
    for (const auto& [name, values] : in.file->properties())
        for (const auto& v : values)
            properties[name.to8Bit (true)].push_back (v.to8Bit (true));
    return properties;
}

std::vector<std::string> tagsBeyond (const std::string& from, int fromFormat, const std::vector<std::string>& carried)
{
    if (kindOf (fromFormat) == Kind::none)
        return {};
    auto in = TaggedFile::open (from, fromFormat);
    if (!in.valid())
        return {};
    const std::set<std::string> kept (carried.begin(), carried.end());
    std::vector<std::string> names;
    // Names are compared as exact UTF-8 text, so a carried name must match the case TagLib gives
    // it.
    for (const auto& [key, values] : in.file->properties())
        if (kept.count (key.to8Bit (true)) == 0)
            names.push_back (key.to8Bit (true));
    // Pictures never appear among the properties, so any number of them is reported under the one
    // name "pictures".
    if (in.pictureCount() > 0)
        names.push_back ("pictures");
    return names;
}
} // namespace velmo_render
